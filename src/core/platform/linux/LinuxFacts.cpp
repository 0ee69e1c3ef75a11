#include "platform/linux/LinuxFacts.hpp"

#include <charconv>
#include <mutex>

#include "FileText.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

// Where a Linux distribution keeps the executables of the OS itself (daemons, helpers,
// the service manager's own programs); user-facing tools under /usr/bin are left out.
const std::vector<std::string>& systemPrefixes() {
    static const std::vector<std::string> prefixes{"/usr/sbin/", "/sbin/", "/usr/libexec/",
                                                   "/usr/lib/systemd/", "/lib/systemd/"};
    return prefixes;
}

// Used when login.defs is missing or says nothing: the shadow suite's own default.
constexpr uint32_t defaultUidMin = 1000;

class LinuxFacts final : public Facts {
public:
    explicit LinuxFacts(const HostPaths& paths) : loginDefs_(paths.etc + "/login.defs") {}

    std::vector<std::string> systemExecutablePrefixes() override { return systemPrefixes(); }
    // The firmware's or the driver's own fan curve.
    std::string fanOwner() override { return "automatic control"; }
    std::string systemGroupName() override { return "System"; }
    // The distribution's own files: the package index says which (see the apps area).
    std::string systemTeam() override { return "system"; }
    // Linux signs no executables; a file's package is its origin instead.
    std::vector<std::string> ownSignaturePrefixes() override { return {}; }
    std::string ownSignature() override { return ""; }
    std::vector<std::string> nonAdoptingBundlePrefixes() override { return {}; }
    // A desktop application's processes share one program; none is laid out as the main one.
    bool mainExecutable(const std::string&) override { return false; }
    // ELF files carry no signatures the system checks.
    bool signsCode() override { return false; }

    // UID_MIN of login.defs, read once.
    uint32_t firstUserId() override {
        std::call_once(once_, [this] {
            const auto text = toolbox::readFile(loginDefs_);
            if (!text) return;
            if (auto v = parseUidMin(*text)) firstUserId_ = *v;
        });
        return firstUserId_;
    }

private:
    std::string loginDefs_;
    std::once_flag once_;
    uint32_t firstUserId_ = defaultUidMin;
};

}  // namespace

std::optional<uint32_t> parseUidMin(std::string_view loginDefs) {
    std::optional<uint32_t> found;
    for (std::string_view line : toolbox::lines(loginDefs)) {
        line = toolbox::trim(line);
        if (line.empty() || line.front() == '#') continue;
        auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos || line.substr(0, gap) != "UID_MIN") continue;
        std::string_view value = toolbox::trim(line.substr(gap));
        uint32_t v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && p == value.data() + value.size()) found = v;
    }
    return found;
}

std::shared_ptr<Facts> makeFacts(const HostPaths& paths) {
    return std::make_shared<LinuxFacts>(paths);
}

}  // namespace velko::platform::linux
