#pragma once
// JPEG previews of HEIC/HEIF photos, which most browsers cannot show. Decoding is
// bounded: an image larger than MAX_PIXELS or MAX_SOURCE_BYTES is refused rather
// than decoded, and any decoding failure (damaged or hostile file) gives no
// preview. Safe from any thread.
#include <cstddef>
#include <cstdint>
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
// the bytes are not a decodable HEIF image within the bounds above.
std::optional<std::string> heic_preview_jpeg(std::string_view heif, int max_side = PREVIEW_MAX_SIDE);

}  // namespace velmora::messages_export::detail
