#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxDescriptors final : public Descriptors {
public:
    explicit LinuxDescriptors(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Descriptors> makeDescriptors(const HostPaths& paths) { return std::make_shared<LinuxDescriptors>(paths); }

}  // namespace velko::platform::linux
