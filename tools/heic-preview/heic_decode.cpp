// HEIC/HEIF photos decoded with libheif, scaled down by area averaging and written
// as JPEG with libjpeg. libheif applies the file's rotation and mirroring
// properties while decoding, so the preview stands as the photo was taken.
#include "velmora/messages_export/heic_preview.h"

#include <jpeglib.h>
#include <libheif/heif.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::messages_export::detail {

namespace {

// Called twice by preview, on the size the file declares and on the size actually decoded. The
// product is taken in 64 bits, so two large sides cannot overflow an int before the comparison.
bool within_bounds(int width, int height) {
    return width > 0 && height > 0 && width <= MAX_SIDE && height <= MAX_SIDE &&
           std::int64_t(width) * height <= MAX_PIXELS;
}

// One deleter for the three libheif types; the pointer's type picks the matching release call.
struct HeifFree {
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
};

// RGB, 3 bytes a pixel, rows packed.
struct Rgb {
    // A sample lies at (y * width + x) * 3 + channel; encode_jpeg relies on there being no padding
    // between rows.
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Each output pixel is the mean of the source pixels it covers.
Rgb scale_down(const std::uint8_t* src, int stride, int width, int height, int max_side) {
    Rgb out;
    int longer = std::max(width, height);
    if (longer <= max_side) {
        out.width = width;
        out.height = height;
    } else {
        // A 4032x3024 photo with max_side 1024 gives f = 0.254 and 1024x768. The floor of 1 keeps
        // very long strips alive: 5000x2 scaled to 100 would otherwise round to a height of 0.
        double f = double(max_side) / longer;
        out.width = std::max(1, int(width * f + 0.5));
        out.height = std::max(1, int(height * f + 0.5));
    }
    out.pixels.resize(std::size_t(out.width) * out.height * 3);
    // Column sums of one band of source rows, kept per channel. A sample is at most 255, so 32
    // bits hold over 16 million rows.
    std::vector<std::uint32_t> rows(std::size_t(width) * 3);
    for (int oy = 0; oy < out.height; ++oy) {
        // Bands meet without gaps or overlap: 10 rows into 4 give 0-2, 2-5, 5-7 and 7-10, the end
        // excluded. Taking at least one row keeps the divisor n above zero.
        int y0 = int(std::int64_t(oy) * height / out.height);
        int y1 = std::max(y0 + 1, int(std::int64_t(oy + 1) * height / out.height));
        std::fill(rows.begin(), rows.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* line = src + std::size_t(y) * stride;
            for (std::size_t i = 0; i < rows.size(); ++i) rows[i] += line[i];
        }
        for (int ox = 0; ox < out.width; ++ox) {
            int x0 = int(std::int64_t(ox) * width / out.width);
            int x1 = std::max(x0 + 1, int(std::int64_t(ox + 1) * width / out.width));
            std::uint64_t sum[3] = {0, 0, 0};
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c) sum[c] += rows[std::size_t(x) * 3 + c];
            std::uint64_t n = std::uint64_t(x1 - x0) * (y1 - y0);
            std::uint8_t* px = &out.pixels[(std::size_t(oy) * out.width + ox) * 3];
            // Adding half the divisor rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2)
            // / 4 = 3.
            for (int c = 0; c < 3; ++c) px[c] = std::uint8_t((sum[c] + n / 2) / n);
        }
    }
    return out;
}

// mgr has to stay the first member: jpeg_fail gets a pointer to it and casts that back to the
// whole struct to find jump.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// libjpeg reports errors by a jump out of its calls, so nothing with a destructor
// lives in this function.
bool encode_jpeg(const Rgb& image, std::string& out) {
    jpeg_compress_struct info;
    JpegError error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_std_error fills in the whole table, so the two handlers are replaced after it and
    // before the first call that can fail.
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_fail;
    error.mgr.output_message = jpeg_quiet;
    // Zero on the direct call; jpeg_fail comes back here with 1, and the half-made JPEG is
    // dropped.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&info);
    // Given a null buffer, libjpeg allocates and grows its own with malloc, which is why it is
    // released with free.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set first; the quality then adjusts tables
    // that the defaults created.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&image.pixels[std::size_t(info.next_scanline) * image.width * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Writes out what is still buffered and sets the final buffer and size, so the copy into out
    // must come later.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out.assign(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return true;
}

std::optional<std::string> preview(std::string_view heif, int max_side) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });  // kept for the process's life

    if (heif.size() < 12 || heif.size() > MAX_SOURCE_BYTES) return std::nullopt;
    auto head = reinterpret_cast<const std::uint8_t*>(heif.data());
    heif_filetype_result type = heif_check_filetype(head, 12);
    // An uncertain answer from the check passes; reading the file below then decides.
    if (type == heif_filetype_no || type == heif_filetype_yes_unsupported) return std::nullopt;

    std::unique_ptr<heif_context, HeifFree> context(heif_context_alloc());
    if (!context) return std::nullopt;
    heif_context_set_max_decoding_threads(context.get(), 2);
    // The context keeps pointing into heif, so those bytes must stay in place until the context is
    // released on return.
    if (heif_context_read_from_memory_without_copy(context.get(), heif.data(), heif.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
    std::unique_ptr<heif_image_handle, HeifFree> handle(raw_handle);
    // Refused before any pixel is decoded; the coded size of a rotated image is
    // the same area.
    if (!within_bounds(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get())))
        return std::nullopt;

    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, HeifFree> image(raw_image);
    int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // scale_down reads width * 3 bytes from each row, so a shorter stride is refused.
    if (!pixels || !within_bounds(width, height) || stride < width * 3) return std::nullopt;

    // A max_side of zero or less counts as 1.
    Rgb scaled = scale_down(pixels, stride, width, height, std::max(1, max_side));
    // Frees the full-size pixels before encoding to lower the peak memory; pixels dangles from
    // here on.
    image.reset();
    std::string jpeg;
    if (!encode_jpeg(scaled, jpeg)) return std::nullopt;
    return jpeg;
}

}  // namespace

std::optional<std::string> heic_preview_jpeg(std::string_view heif, int max_side) {
    try {
        return preview(heif, max_side);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory inside the decoder or here: no preview
    }
}

}  // namespace velmora::messages_export::detail
