#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxVolumes final : public Volumes {
public:
    explicit LinuxVolumes(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Volumes> makeVolumes(const HostPaths& paths) { return std::make_shared<LinuxVolumes>(paths); }

}  // namespace velko::platform::linux
