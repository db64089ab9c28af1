#pragma once
// Failures told in the user's words: what went wrong and what to do next, never the
// internal name of the failure's kind. The failure's own message is kept where it
// adds a detail the user can act on (a path, a file name, the phone's answer).
#include <exception>
#include <string>

namespace velmora::webapp {

// The words for any failure that ends a run or an action. Never empty.
std::string user_words(const std::exception& failure);

}  // namespace velmora::webapp
