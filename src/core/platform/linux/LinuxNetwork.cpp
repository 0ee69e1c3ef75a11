#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxNetwork final : public Network {
public:
    explicit LinuxNetwork(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Network> makeNetwork(const HostPaths& paths) { return std::make_shared<LinuxNetwork>(paths); }

}  // namespace velko::platform::linux
