#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxFacts final : public Facts {
public:
    explicit LinuxFacts(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<Facts> makeFacts(const HostPaths& paths) { return std::make_shared<LinuxFacts>(paths); }

}  // namespace velko::platform::linux
