#pragma once
// JPEG previews of HEIC/HEIF photos, which most browsers cannot show. Decoding is
// bounded: an image larger than MAX_PIXELS or MAX_SOURCE_BYTES is refused rather
// than decoded, and any decoding failure (damaged or hostile file) gives no
// preview. Safe from any thread.
//
// The photos are outside data and libheif's HEVC decoder is a large C library, so
// the application never decodes them itself: heic_preview_jpeg runs in
// velmora-heic-preview (tools/heic-preview), started for each photo by
// preview_in_child, where a crash, a hang or runaway memory costs that one preview.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::messages_export::detail {

// The longer side of a preview, in pixels.
inline constexpr int PREVIEW_MAX_SIDE = 1600;
// A 48-megapixel phone photo fits; anything larger is not decoded.
inline constexpr std::int64_t MAX_PIXELS = 70'000'000;
inline constexpr int MAX_SIDE = 32768;
inline constexpr std::size_t MAX_SOURCE_BYTES = 256u << 20;

// A HEIC/HEIF photo by its MIME type ("image/heic", "image/heif" and their
// sequence forms, any case) or, when that is absent or generic, by its name's
// extension (.heic, .heif, .hif).
bool is_heic(std::string_view file_name, const std::optional<std::string>& mime_type);

// The primary image of `heif` as a JPEG no larger than max_side on its longer side
// (never enlarged), turned and mirrored as the file's orientation says. Empty when
// the bytes are not a decodable HEIF image within the bounds above. Built into
// velmora-heic-preview alone (tools/heic-preview/heic_decode.cpp).
std::optional<std::string> heic_preview_jpeg(std::string_view heif, int max_side = PREVIEW_MAX_SIDE);

// ---- The decoder in a child process (heic_preview_tool.cpp) ----

inline constexpr const char* PREVIEW_TOOL = "velmora-heic-preview";

// Bounds on one run of the preview tool. The memory covers the largest photo that
// is decoded at all (MAX_SOURCE_BYTES read, MAX_PIXELS decoded) with room to spare.
struct PreviewLimits {
    std::chrono::milliseconds time{20'000};
    std::uint64_t address_space = std::uint64_t(3) << 30;
    std::size_t output = std::size_t(32) << 20;
};

// The preview tool beside the running program; empty when it is not there.
std::optional<std::filesystem::path> find_preview_tool();

// heic_preview_jpeg of `heif` as `tool` makes it. Empty when the photo does not
// decode, or the tool crashed, was killed at a limit or wrote anything but one
// JPEG. Throws a system velmora::Failure when the tool cannot be started.
// Safe from any thread; each call runs a process of its own.
std::optional<std::string> preview_in_child(const std::filesystem::path& tool, std::string_view heif,
                                            const PreviewLimits& limits = {});

}  // namespace velmora::messages_export::detail
