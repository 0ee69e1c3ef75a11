#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxCodeSigning final : public CodeSigning {
public:
    explicit LinuxCodeSigning(HostPaths paths) : paths_(std::move(paths)) {}

private:
    [[maybe_unused]] HostPaths paths_;
};

}  // namespace

std::shared_ptr<CodeSigning> makeCodeSigning(const HostPaths& paths) { return std::make_shared<LinuxCodeSigning>(paths); }

}  // namespace velko::platform::linux
