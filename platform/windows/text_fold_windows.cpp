#include "platform/text_fold.h"

#include <windows.h>

#include "platform/windows/text_windows.h"

namespace velmora::platform {

namespace {

// Unicode's Default_Ignorable_Code_Point: characters that never show, which ICU's
// NFKC case folding removes and the Windows calls keep.
bool is_default_ignorable(unsigned cp) {
    return cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 ||
           cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3164 ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFF8) ||
           (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// The text in normal form KC; the text as it was if Windows refuses it (an
// unpaired surrogate), which still matches itself.
std::wstring normalize_kc(const std::wstring& text) {
    if (text.empty()) return text;
    int size = NormalizeString(NormalizationKC, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The first answer is an estimate; a longer result asks again with its size.
    for (int tries = 0; size > 0 && tries < 4; ++tries) {
        std::wstring out(static_cast<std::size_t>(size), L'\0');
        int n = NormalizeString(NormalizationKC, text.data(), static_cast<int>(text.size()), out.data(), size);
        if (n > 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        size = -n;
    }
    return text;
}

// Simple (one-for-one) case mapping in the invariant locale.
std::wstring map_case(const std::wstring& text, DWORD how) {
    if (text.empty()) return text;
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, how, text.data(), static_cast<int>(text.size()), nullptr, 0,
                          nullptr, nullptr, 0);
    if (n <= 0) return text;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    n = LCMapStringEx(LOCALE_NAME_INVARIANT, how, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr, 0);
    if (n <= 0) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Drops the ignorable characters, and writes the letters that the system's simple
// case mapping leaves apart (Wine's leaves more than Windows) as full case folding
// does: sharp s (lower and capital) as "ss", dotless i as i, final sigma as sigma.
// Other such letters (long s, the Greek symbol forms) normal form KC already maps.
std::wstring drop_ignorables_and_expand(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned cp = text[i];
        std::size_t units = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            units = 2;
        }
        if (cp == 0x00DF || cp == 0x1E9E)
            out += L"ss";
        else if (cp == 0x0131)
            out += L'i';
        else if (cp == 0x03C2)
            out += wchar_t(0x03C3);
        else if (!is_default_ignorable(cp))
            out.append(text, i, units);
        i += units - 1;
    }
    return out;
}

}  // namespace

std::string fold_for_matching(std::string_view utf8) {
    std::wstring text = normalize_kc(windows::to_wide(utf8));
    text = map_case(text, LCMAP_UPPERCASE);
    text = drop_ignorables_and_expand(text);
    text = map_case(text, LCMAP_LOWERCASE);
    return windows::to_utf8(normalize_kc(text));
}

}  // namespace velmora::platform
