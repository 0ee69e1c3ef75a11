#pragma once
// The user's session on this machine: who runs this program, which tool lists what
// keeps the machine from sleeping, and how an app is asked to quit or made to.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

// The program that lists the sleep-preventing locks, and the shape of what it prints.
struct AwakeTool {
    enum class Format {
        assertions,  // power-management assertions, "pid N(name): Type named: …"
        inhibitors,  // inhibitor locks: a table (Who, UID, …, Mode) or "Who:/What:/Why:/Mode:"
                     // blocks
    };
    Format format = Format::inhibitors;
    std::string program;  // a full path, or a name looked up on the tool search path
    std::vector<std::string> arguments;
};

class Session {
public:
    virtual ~Session() = default;
    // The real user id this program runs as.
    virtual uint32_t userId() = 0;
    // Folders in the user's home (relative to it, without a leading "/") where the OS
    // and the apps keep their own data and the user's deleted files: work started there
    // is never a project.
    virtual std::vector<std::string> appDataFolders() = 0;
    // The tool that says what keeps the machine awake; none when the platform has none.
    virtual std::optional<AwakeTool> awakeTool() = 0;
    // Asks the app with this bundle identifier to quit as its own menu would, so it may
    // ask to save; false when the platform has no such request or the app did not quit.
    virtual bool askToQuit(const std::string& bundleID) = 0;
    // What the quit verdict adds for an app that `askToQuit` reaches (" It quits like
    // ⌘Q, so it can ask to save."); empty where the platform has no such request.
    virtual std::string askToQuitNote() = 0;
    // Asks one process to end (or ends it at once when `force`); false when the request
    // could not be delivered (no such process, not ours to signal).
    virtual bool endProcess(int32_t pid, bool force) = 0;
};

}  // namespace velko::platform
