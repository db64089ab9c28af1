#include "platform/text_fold.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace velmora::platform {

std::string fold_for_matching(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    static const icu::Normalizer2* const folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    // Upper case first, so that letters that only share an upper case (dotless i
    // and i) meet.
    s.toUpper(icu::Locale::getRoot());
    status = U_ZERO_ERROR;
    icu::UnicodeString folded = folding ? folding->normalize(s, status) : s.foldCase();
    if (U_FAILURE(status)) folded = s.foldCase();
    std::string out;
    folded.toUTF8String(out);
    return out;
}

}  // namespace velmora::platform
