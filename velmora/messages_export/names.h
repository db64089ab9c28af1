#pragma once
// Names the export makes from backup data (conversation names, the phone's file
// and folder names): cleaned so that they fit every file system the export may
// land on (255 bytes, no NUL or control characters, nothing Windows forbids), and
// compared as a case-insensitive drive (FAT, exFAT, NTFS) compares them.
// Safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora::messages_export::detail {

// The longest file name, in bytes of UTF-8, that Linux file systems take; FAT,
// exFAT and NTFS count UTF-16 units, never more than the UTF-8 bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// White space of any script removed from both ends.
std::string_view strip(std::string_view s);

// The key under which two texts are one name on a case-insensitive drive, and one
// e-mail address: every script's case folded (upper-cased first, so that letters
// that only share an upper case, such as dotless i and i, meet), in compatibility
// normal form.
std::string fold_case(std::string_view text);

// A name that shows as it reads and every file system takes: valid UTF-8 without
// control characters (NUL included) or direction overrides, without \ / : * ? " < > |,
// without leading dots (hidden files), trailing dots or white space at either end,
// never a reserved device name of Windows. May be empty. Not yet cut to length.
std::string clean_name(std::string_view name);

// stem + tail, the stem cut at a character boundary so that the whole fits
// MAX_NAME_BYTES; a cut stem loses trailing dots and spaces. tail is ASCII.
std::string fit_name(std::string_view stem, std::string_view tail = {});

// "IMG_0001.jpg" -> "IMG_0001", ".jpg"; a name without a usable extension (none,
// only a leading dot, or longer than 16 bytes) has an empty one.
struct NameParts {
    std::string stem, extension;
};
NameParts split_extension(std::string_view name);

// The names given out in one folder, compared by fold_case.
class FoldedNames {
public:
    bool contains(std::string_view name) const { return keys_.count(fold_case(name)) != 0; }
    // False when the name (in any case) is taken already.
    bool insert(std::string_view name) { return keys_.insert(fold_case(name)).second; }

private:
    std::unordered_set<std::string> keys_;
};

}  // namespace velmora::messages_export::detail
