#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

// Linux executables carry no code signatures: every file reads as having none, which
// the logic reports as an unknown signing team and an unknown signature.
class LinuxCodeSigning final : public CodeSigning {
public:
    std::optional<SigningInformation> signingInformation(const std::string&, bool) override {
        return std::nullopt;
    }
    std::optional<bool> validate(const std::string&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<CodeSigning> makeCodeSigning(const HostPaths&) {
    return std::make_shared<LinuxCodeSigning>();
}

}  // namespace velko::platform::linux
