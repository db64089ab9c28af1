#pragma once
// Text turned into a key for matching names regardless of case and of how their
// letters are composed. One implementation per OS (platform/linux/text_fold_linux.cpp
// over ICU, platform/windows/text_fold_windows.cpp over the Windows normalisation
// and case mapping calls); both give the same keys for the names people use, though
// rare letters may fold differently between them. Keys are for comparing on this
// computer, never stored.
//
// Threading: safe from any thread.
#include <string>
#include <string_view>

namespace velmora::platform {

// `utf8` upper-cased, then case-folded in compatibility normal form (NFKC), with
// characters that never show (soft hyphen, zero-width joiners) removed. Invalid
// UTF-8 becomes U+FFFD.
std::string fold_for_matching(std::string_view utf8);

}  // namespace velmora::platform
