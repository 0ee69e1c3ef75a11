#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxProcessTable final : public ProcessTable {
public:
    explicit LinuxProcessTable(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<ProcessTable> makeProcessTable(const HostPaths& paths) { return std::make_shared<LinuxProcessTable>(paths); }

}  // namespace velko::platform::linux
