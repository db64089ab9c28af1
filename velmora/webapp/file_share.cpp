/*
 * Maps addresses under /files/ to files and folders on disk, and builds such addresses.
 * resolve_shared takes a request apart into decoded segments, asks the FileShare callbacks for the
 * base folder and decides on canonical paths, so links are followed before the decision.
 * folder_index_html lists a folder resolved that way and puts its entries through the same
 * containment test. No state is kept between calls; the callbacks are asked anew each time.
 */
#include "velmora/webapp/file_share.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "velmora/messages_export/messages_export.h"
#include "platform/utf8_path.h"

namespace velmora::webapp {
namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One segment decoded once; nullopt for a bad escape or a character no plain file
// name of ours holds (separators, NUL, controls).
std::optional<std::string> decode_segment(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // Both digits must be there: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3,
            // so it is refused, while "a%41" passes and yields 4 * 16 + 1 = 65, an "A".
            if (i + 2 >= raw.size()) return std::nullopt;
            int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Where char is signed, the bytes of accented UTF-8 letters are negative and would count
        // as controls, hence the unsigned value. The test follows the decoding, so "%2F" cannot
        // bring in a separator.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// Keeps empty parts and gives one part even for an empty text, so the caller may use front()
// unchecked. "a//b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// True when `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& outer, const fs::path& inner) {
    // Compared name by name and not as text, so "/data/photos2" is not taken to lie in
    // "/data/photos".
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

bool in_never(const FileShare& share, const fs::path& real) {
    if (!share.never) return false;
    for (const auto& folder : share.never()) {
        std::error_code ec;
        // weakly_canonical also accepts a folder that does not exist yet, resolving the part that
        // does.
        fs::path never = fs::weakly_canonical(folder, ec);
        if (!ec && !never.empty() && within(never, real)) return true;
    }
    return false;
}


}  // namespace

// Works on bytes: a space becomes "%20", and a slash is escaped too, which keeps the segment in
// one piece. The loop variable is unsigned so that c >> 4 is an index from 0 to 15.
std::string encode_segment(const std::string& segment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (std::isalnum(c) || std::strchr("-_.~", c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string shared_url(const std::string& name, const fs::path& relative, bool folder) {
    std::string url = "/files/" + encode_segment(name) + "/";
    bool first = true;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (!first) url += "/";
        url += encode_segment(part.string());
        first = false;
    }
    // With nothing below the name the address already ends in a slash. Name "photos", path
    // "2024/May 1" and a folder give "/files/photos/2024/May%201/".
    if (folder && !first) url += "/";
    return url;
}

// The target is split before it is decoded, so an escape cannot add segments. The kind starts as
// refused, turns to missing once the segments are accepted, goes back to refused when the real
// path is known, and ends as file or folder; an early return therefore reports the stage it
// reached.
SharedPath resolve_shared(const FileShare& share, const std::string& target) {
    SharedPath out;
    std::vector<std::string> raw = split(target, '/');
    auto name = decode_segment(raw.front());
    if (!name || name->empty()) return out;
    for (char c : *name)
        if (!std::islower(static_cast<unsigned char>(c))) return out;
    out.name = *name;

    fs::path relative;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        // Only the last segment may be empty: the trailing slash of a folder.
        if (raw[i].empty()) {
            if (i + 1 == raw.size()) break;
            return out;
        }
        auto segment = decode_segment(raw[i]);
        // Decoding happens once: "%2e%2e" arrives here as ".." and is refused, while "%252e" stays
        // the literal name "%2e".
        if (!segment || segment->empty() || *segment == "." || *segment == "..") return out;
        relative /= platform::utf8_path(*segment);
        out.relative += (out.relative.empty() ? "" : "/") + *segment;
    }
    // Appending an absolute path to the base would replace the base, and on Windows a name such as
    // "C:" has a root name without holding a slash.
    if (relative.is_absolute() || relative.has_root_name()) return out;

    out.kind = SharedPath::Kind::missing;
    std::optional<fs::path> folder = share.folder ? share.folder(out.name) : std::nullopt;
    if (!folder || folder->empty()) return out;
    std::error_code ec;
    fs::path base = fs::canonical(*folder, ec);
    if (ec) return out;
    fs::path real = fs::canonical(base / relative, ec);
    if (ec) return out;  // not there (a dangling link included)
    out.kind = SharedPath::Kind::refused;
    if (!within(base, real) || in_never(share, real)) return out;
    if (fs::is_regular_file(real, ec)) out.kind = SharedPath::Kind::file;
    else if (fs::is_directory(real, ec)) out.kind = SharedPath::Kind::folder;
    else return out;
    out.path = real;
    return out;
}

std::string folder_index_html(const SharedPath& folder, const FileShare& share) {
    std::error_code ec;
    // SharedPath does not carry the base folder, so it is looked up again. If it cannot be
    // resolved, base is empty, each entry is skipped below and the page says that the folder is
    // empty.
    fs::path base = share.folder ? share.folder(folder.name).value_or(fs::path()) : fs::path();
    base = fs::canonical(base, ec);
    if (ec) base.clear();
    std::vector<std::pair<bool, std::string>> entries;  // (is folder, name)
    for (fs::directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code entry_ec;
        // The containment test and the kind go by a link's target, while the page shows the link's
        // own name.
        fs::path real = fs::canonical(it->path(), entry_ec);
        if (entry_ec || base.empty() || !within(base, real) || in_never(share, real)) continue;
        bool is_folder = fs::is_directory(real, entry_ec);
        if (!is_folder && !fs::is_regular_file(real, entry_ec)) continue;
        entries.emplace_back(is_folder, name);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first : a.second < b.second; });

    std::string title = folder.relative.empty() ? folder.name : folder.name + "/" + folder.relative;
    std::string html = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                       messages_export::html_escape(title) + "</title></head>\n<body>\n<h1>" + messages_export::html_escape(title) + "</h1>\n<ul>\n";
    // Relative links need a page address that ends in a slash: from "/files/photos/2024/" this one
    // leads to "/files/photos/". The top of a share has none, as nothing shared lies above it.
    if (!folder.relative.empty()) html += "<li><a href=\"../\">../</a></li>\n";
    for (const auto& [is_folder, name] : entries) {
        std::string link = encode_segment(name) + (is_folder ? "/" : "");
        html += "<li><a href=\"" + link + "\">" + messages_export::html_escape(name) + (is_folder ? "/" : "") + "</a></li>\n";
    }
    if (entries.empty()) html += "<li>This folder is empty.</li>\n";
    html += "</ul>\n</body></html>\n";
    return html;
}

const char* content_type_of(const fs::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},   {".vcf", "text/vcard; charset=utf-8"},
        {".xml", "application/xml"},           {".pdf", "application/pdf"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".heic", "image/heic"},               {".heif", "image/heif"},
        {".tif", "image/tiff"},                {".tiff", "image/tiff"},
        {".ico", "image/x-icon"},              {".mov", "video/quicktime"},
        {".mp4", "video/mp4"},                 {".m4v", "video/x-m4v"},
        {".m4a", "audio/mp4"},                 {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},                 {".aac", "audio/aac"},
        {".caf", "audio/x-caf"},               {".amr", "audio/amr"},
        {".woff2", "font/woff2"},
    };
    // Lower-cased so that "IMG_1.HEIC" finds ".heic". Only the last extension counts, and a name
    // without one takes the fallback.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types)
        if (ext == e) return type;
    return "application/octet-stream";
}

}  // namespace velmora::webapp
