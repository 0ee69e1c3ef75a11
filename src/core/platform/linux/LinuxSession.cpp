#include <signal.h>
#include <unistd.h>

#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxSession final : public Session {
public:
    uint32_t userId() override { return static_cast<uint32_t>(::getuid()); }

    // The XDG cache and data homes (the trash lives in the latter) and the sandboxed
    // apps' own homes.
    std::vector<std::string> appDataFolders() override {
        return {".cache", ".local/share", ".var/app"};
    }

    // systemd's logind holds the inhibitor locks; its tool lists them.
    std::optional<AwakeTool> awakeTool() override {
        return AwakeTool{
            AwakeTool::Format::inhibitors, "systemd-inhibit", {"--list", "--no-pager"}};
    }

    // Linux desktops have no request to quit an app by its identifier: the end signal
    // is the polite way, and the app may still save on it.
    bool askToQuit(const std::string&) override { return false; }
    // Linux has no app-level quit request: every process gets the end signal.
    std::string askToQuitNote() override { return ""; }

    bool endProcess(int32_t pid, bool force) override {
        // 0 and negative numbers name process groups: never signalled from here.
        if (pid <= 0) return false;
        return ::kill(pid, force ? SIGKILL : SIGTERM) == 0;
    }
};

}  // namespace

std::shared_ptr<Session> makeSession(const HostPaths&) { return std::make_shared<LinuxSession>(); }

}  // namespace velko::platform::linux
