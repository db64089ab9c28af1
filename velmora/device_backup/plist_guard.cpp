// Nesting depth of binary and XML plists without recursion. See plist_guard.h.
#include "velmora/device_backup/plist_guard.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::device_backup {

namespace {

// The caller must have checked that at + size lies within data, since nothing is tested here. At
// most 8 bytes fit the result. Bytes 0x01 0x02 give 1 * 256 + 2 = 258.
std::uint64_t big_endian(std::string_view data, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
}

// Works on the raw bytes: the trailer gives the offset table, the table gives each object's place,
// and an explicit stack in `path` walks from the top object. Any field that points outside its
// area makes the result false, so damaged input is refused like input that is too deep.
bool binary_depth_ok(std::string_view data, std::size_t max_depth) {
    constexpr std::size_t TRAILER = 32;
    if (data.size() < 8 + TRAILER) return false;
    const std::size_t t = data.size() - TRAILER;
    const std::size_t offset_size = static_cast<unsigned char>(data[t + 6]);
    const std::size_t ref_size = static_cast<unsigned char>(data[t + 7]);
    const std::uint64_t objects = big_endian(data, t + 8, 8);
    const std::uint64_t top = big_endian(data, t + 16, 8);
    const std::uint64_t table = big_endian(data, t + 24, 8);
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
    // The division keeps objects * offset_size from overflowing and proves that each table entry
    // ends before the trailer. With table 100, t 110 and 2-byte offsets, at most 5 objects pass.
    // This also bounds the two vectors below by the input's size.
    if (objects == 0 || top >= objects || table >= t || objects > (t - table) / offset_size) return false;

    auto offset_of = [&](std::uint64_t obj, std::uint64_t& out) {
        out = big_endian(data, static_cast<std::size_t>(table + obj * offset_size), offset_size);
        // Objects lie between the 8-byte header and the offset table, so the marker byte at an
        // accepted offset can be read.
        return out >= 8 && out < table;
    };
    // The children of a container object: where their references start and how many.
    auto children = [&](std::uint64_t obj, std::size_t& refs_at, std::uint64_t& count) -> bool {
        std::uint64_t at = 0;
        if (!offset_of(obj, at)) return false;
        const unsigned marker = static_cast<unsigned char>(data[at]);
        const unsigned type = marker >> 4;
        count = 0;
        if (type != 0xA && type != 0xC && type != 0xD) return true;  // no children
        count = marker & 0x0F;
        std::uint64_t pos = at + 1;
        // A low nibble of 15 means that the count follows as an integer object. Bytes 0xDF 0x10
        // 0x14 describe a dictionary of 20 pairs: n is 1, count becomes 20 and then 40 references,
        // starting at at + 3.
        if (count == 0x0F) {
            if (pos >= table) return false;
            const unsigned int_marker = static_cast<unsigned char>(data[pos]);
            if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return false;
            const std::size_t n = std::size_t(1) << (int_marker & 0x0F);
            if (pos + 1 + n > table) return false;
            count = big_endian(data, static_cast<std::size_t>(pos + 1), n);
            pos += 1 + n;
        }
        if (type == 0xD) count *= 2;  // keys, then values
        if (count > (table - pos) / ref_size) return false;
        refs_at = static_cast<std::size_t>(pos);
        return true;
    };

    // Depth-first over the object graph, each object once: 0 unseen, 1 on the path
    // (seen again: a circle), 2 done, with the height of its subtree kept. libplist
    // copies an object shared by several parents into each, so a shared subtree
    // counts below every place it is met.
    std::vector<unsigned char> state(static_cast<std::size_t>(objects), 0);
    // Levels from an object down to its deepest descendant, itself included, so a childless object
    // has height 1. Valid only once its state is 2.
    std::vector<std::uint32_t> height(static_cast<std::size_t>(objects), 0);
    struct Frame {
        std::uint64_t obj;
        std::size_t refs_at;
        std::uint64_t count;
        std::uint64_t next;
        std::uint32_t tallest_child;
    };
    std::vector<Frame> path;
    // Enters `obj` below the current path; false when that goes too deep or is wrong.
    auto enter = [&](std::uint64_t obj) -> bool {
        if (state[obj] == 1) return false;
        if (state[obj] == 2) {
            // With max_depth 4, a finished subtree of height 2 met below 3 open objects would
            // reach level 5 and is refused without walking it again.
            if (path.size() + height[obj] > max_depth) return false;
            if (!path.empty()) path.back().tallest_child = std::max(path.back().tallest_child, height[obj]);
            return true;
        }
        // Scalars and dictionary keys take a level here too: an array holding one string needs
        // max_depth 2.
        if (path.size() >= max_depth) return false;
        Frame f{obj, 0, 0, 0, 0};
        if (!children(obj, f.refs_at, f.count)) return false;
        state[obj] = 1;
        path.push_back(f);
        return true;
    };
    if (!enter(top)) return false;
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == f.count) {
            state[f.obj] = 2;
            height[f.obj] = f.tallest_child + 1;
            // Copied out because pop_back ends the life of the frame f refers to.
            const std::uint32_t h = height[f.obj];
            path.pop_back();
            if (!path.empty()) path.back().tallest_child = std::max(path.back().tallest_child, h);
            continue;
        }
        const std::uint64_t child = big_endian(data, static_cast<std::size_t>(f.refs_at + f.next * ref_size), ref_size);
        // Must come before enter, whose push_back may move the frames and leave f dangling.
        ++f.next;
        if (child >= objects || !enter(child)) return false;
    }
    return true;
}

// `at` may equal data.size() but not exceed it, or substr throws. A word cut off by the end of
// data compares unequal.
bool starts_with_at(std::string_view data, std::size_t at, std::string_view word) {
    return data.substr(at, word.size()) == word;
}

// Counts only open array and dict tags, so scalars add no level, unlike in the binary walk. Text
// that breaks off inside a comment or tag returns true, as no deeper tag can follow.
bool xml_depth_ok(std::string_view data, std::size_t max_depth) {
    std::size_t depth = 0;
    for (std::size_t i = data.find('<'); i != std::string_view::npos; i = data.find('<', i + 1)) {
        if (starts_with_at(data, i, "<!--")) {
            i = data.find("-->", i);
            if (i == std::string_view::npos) return true;
            continue;
        }
        const bool closing = starts_with_at(data, i, "</");
        const std::size_t name = i + (closing ? 2 : 1);
        if (!starts_with_at(data, name, "array") && !starts_with_at(data, name, "dict")) continue;
        if (closing) {
            // A stray closing tag at depth 0 is ignored, since the unsigned counter would wrap to
            // a huge value.
            if (depth > 0) --depth;
            continue;
        }
        const std::size_t end = data.find('>', name);
        if (end == std::string_view::npos) return true;
        if (data[end - 1] == '/') continue;  // <array/>
        if (++depth > max_depth) return false;
    }
    return true;
}

}  // namespace

// Anything without the binary prefix is scanned as XML, so empty input passes. True therefore
// speaks of depth only and does not mean that the plist is well formed.
bool plist_depth_ok(std::string_view data, std::size_t max_depth) {
    if (data.substr(0, 6) == "bplist") return binary_depth_ok(data, max_depth);
    return xml_depth_ok(data, max_depth);
}

}  // namespace velmora::device_backup
