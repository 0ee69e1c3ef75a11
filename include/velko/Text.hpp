#pragma once
// Text helpers shared by the units that compare what users type with names.

#include <optional>
#include <string>
#include <string_view>

namespace velko::text {

// Unicode lower case (root locale) of UTF-8 text; ASCII takes a fast path.
std::string lowercased(std::string_view s);

// The whole text as a decimal number ("12.5", "-3", "+.5", "1e3"); nothing for anything
// else, a second sign ("+-3") included.
std::optional<double> decimal(std::string_view s);

}  // namespace velko::text
