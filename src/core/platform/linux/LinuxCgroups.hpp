#pragma once
// The service manager's view of a process, from /proc/PID/cgroup: the unit (service,
// scope, app slice) or container it runs in. Pure parsers, public for tests.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Apps.hpp"

namespace velko::platform::linux {

// The control-group path that carries the service manager's units: the unified
// hierarchy ("0::/…") where it holds more than the root, else the named systemd
// hierarchy of v1 and hybrid layouts ("1:name=systemd:/…"). Nothing when neither does.
std::optional<std::string> unitPath(std::string_view cgroupFile);

// The unit or container that a control-group path names; nothing for the root, for
// the service manager's own scope, for slices alone, and for names that are not
// plain unit names.
std::optional<ProcessUnit> unitOf(std::string_view path);

}  // namespace velko::platform::linux
