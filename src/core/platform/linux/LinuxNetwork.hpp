#pragma once
// Parsers behind the Linux network area.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Network.hpp"

namespace velko::platform::linux {

// /proc/net/dev: name, received bytes, sent bytes per interface (flags left 0).
std::vector<InterfaceCounters> parseNetDev(std::string_view text);

// /proc/net/route: the interface of the default route with the lowest metric.
std::optional<std::string> parseDefaultRoute(std::string_view text);

}  // namespace velko::platform::linux
