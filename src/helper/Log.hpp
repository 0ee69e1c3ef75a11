#pragma once

#include <string_view>

namespace velko::helper {

// Writes "[velko-helper] " + message + "\n" to standard error in one write.
void log(std::string_view message);

}  // namespace velko::helper
