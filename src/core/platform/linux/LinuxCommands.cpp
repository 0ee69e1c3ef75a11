#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxCommands final : public Commands {
public:
    explicit LinuxCommands(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Commands> makeCommands(const HostPaths& paths) { return std::make_shared<LinuxCommands>(paths); }

}  // namespace velko::platform::linux
