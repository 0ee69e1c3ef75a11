#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxRegistry final : public Registry {
public:
    explicit LinuxRegistry(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Registry> makeRegistry(const HostPaths& paths) { return std::make_shared<LinuxRegistry>(paths); }

}  // namespace velko::platform::linux
