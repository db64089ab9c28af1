#pragma once
// Paths made from text. Velmora keeps all text as UTF-8 in std::string. A
// std::filesystem::path made straight from a std::string reads it in the system's
// narrow encoding, which on Windows is the ANSI code page: a phone named
// "Anna’s iPhone", an emoji in a contact's name or a destination under C:\Users\Zoë
// would become other characters. Every path made from text goes through
// utf8_path(); a path literal of plain ASCII ("DCIM") needs nothing.
//
// The way back, path::string(), gives UTF-8 on both systems with the library the
// program is built with (libstdc++ converts the wide name to UTF-8 on Windows), so
// path_text() only names that choice where a reader would wonder.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::platform {

namespace detail {
// `text` with every byte that does not begin a well-formed UTF-8 sequence replaced by
// U+FFFD.
inline std::string well_formed_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned c = byte(i);
        std::size_t length = 0;
        unsigned low = 0x80, high = 0xBF;  // the range of the second byte
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        bool ok = length > 0;
        for (std::size_t k = 1; ok && k < length; ++k) {
            const unsigned next = byte(i + k);
            ok = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (ok) out.append(text.substr(i, length)), i += length;
        else out += "\xEF\xBF\xBD", i += 1;
    }
    return out;
}
}  // namespace detail

// A name that is not UTF-8 (a phone may send one) names a file on Linux as the bytes
// it is; Windows names files in UTF-16, so there each stray byte becomes U+FFFD.
inline std::filesystem::path utf8_path(std::string_view text) {
    auto as_u8 = [](std::string_view t) {
        return std::u8string_view(reinterpret_cast<const char8_t*>(t.data()), t.size());
    };
    try {
        return std::filesystem::path(as_u8(text));
    } catch (const std::system_error&) {
        return std::filesystem::path(as_u8(detail::well_formed_utf8(text)));
    }
}

inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace velmora::platform
