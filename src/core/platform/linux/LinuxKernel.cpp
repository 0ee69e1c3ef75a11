#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxKernel final : public Kernel {
public:
    explicit LinuxKernel(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Kernel> makeKernel(const HostPaths& paths) { return std::make_shared<LinuxKernel>(paths); }

}  // namespace velko::platform::linux
