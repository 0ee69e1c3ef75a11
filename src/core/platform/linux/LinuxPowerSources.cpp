#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxPowerSources final : public PowerSources {
public:
    explicit LinuxPowerSources(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<PowerSources> makePowerSources(const HostPaths& paths) { return std::make_shared<LinuxPowerSources>(paths); }

}  // namespace velko::platform::linux
