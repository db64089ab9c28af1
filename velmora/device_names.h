#pragma once
// The names people know their phones by ("iPhone 14 Pro") for the product types the
// phone reports ("iPhone15,2"). The one table of them lives in device_names.cpp.
#include <string>
#include <string_view>

namespace velmora::device_names {

// The marketing name of a product type; the product type itself, unchanged, when the
// table does not know it (a newer model, "?" for an unknown one, or anything else a
// phone may say). Matching is exact: no trimming, no case folding. Thread-safe.
std::string model_name(std::string_view product_type);

}  // namespace velmora::device_names
