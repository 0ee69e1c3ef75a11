#pragma once
// Text helpers shared by the units that compare what users type with names.

#include <string>
#include <string_view>

namespace velko::text {

// Unicode lower case (root locale) of UTF-8 text; ASCII takes a fast path.
std::string lowercased(std::string_view s);

}  // namespace velko::text
