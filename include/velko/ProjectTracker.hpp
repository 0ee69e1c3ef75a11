#pragma once
// A developer's view of one process sample: source projects with their running
// processes (dev servers, build tools, runtimes, coding agents), shells left idle for
// over an hour, and who holds each listening TCP port. The tracker remembers when each
// process's CPU time last moved, so one tracker is kept and fed every fresh sample;
// its first scan can judge nothing idle or stuck.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velko/FilesPorts.hpp"
#include "velko/Instant.hpp"
#include "velko/Models.hpp"
#include "velko/Record.hpp"

namespace velko {

// One process that belongs to a project; identified by `pid`.
struct DevProcess {
    int32_t pid = 0;
    std::string name;
    std::string command;  // arguments joined by spaces; "" when unreadable
    double cpu = 0;
    uint64_t memory = 0;
    std::vector<int> ports;  // listening TCP ports
    std::string startedBy;
    Instant startTime = 0;
    // For a listener without established connections: when its CPU time last moved.
    std::optional<Instant> idleSince;
    bool isStuck = false;

    bool isDevServer() const { return !ports.empty(); }
    // Idle for more than 900 seconds before `now`.
    bool isIdle(Instant now) const;
    bool isIdle() const;
    bool operator==(const DevProcess&) const = default;
};

// One project root with its processes (in sample order); identified by `path`.
struct Project {
    std::string path;
    std::string name;  // last component of `path`
    std::vector<DevProcess> processes;

    double cpu() const;
    uint64_t memory() const;
    // Every process's ports, ascending, repeats kept.
    std::vector<int> ports() const;
    // The distinct launchers, ascending.
    std::vector<std::string> startedBy() const;
    // Listeners idle for more than 900 seconds before `now`, in process order.
    std::vector<DevProcess> idleServers(Instant now) const;
    std::vector<DevProcess> idleServers() const;
    bool operator==(const Project&) const = default;
};

// A shell that has sat idle; identified by `pid`.
struct IdleTerminal {
    int32_t pid = 0;
    std::string app;     // who launched it, normally the terminal application
    std::string tty;     // always empty
    std::string cwd;     // "" when unknown
    double idleFor = 0;  // seconds since its CPU time last moved
    bool operator==(const IdleTerminal&) const = default;
};

// One listening port and who holds it.
struct PortOwner {
    ListeningPort port;
    std::string
        holderKind;  // "Project", "Homebrew", "App" or the OS's own group name ("macOS", "System")
    std::string holderName;
    bool idle = false;  // a project's server idle for more than 900 seconds

    // "<pid>-<port>", e.g. "812-80".
    std::string id() const;
    bool operator==(const PortOwner&) const = default;
};

// What one scan finds.
struct ProjectScan {
    std::vector<Project> projects;        // largest total memory first
    std::vector<IdleTerminal> terminals;  // in sample order
    std::vector<PortOwner> ports;         // in listening order
    bool operator==(const ProjectScan&) const = default;
};

VELKO_JSON(DevProcess);
VELKO_JSON(Project);
VELKO_JSON(IdleTerminal);
VELKO_JSON(PortOwner);
VELKO_JSON(ProjectScan);

// Not safe for concurrent use: one caller at a time.
class ProjectTracker {
public:
    // The current user's home folder.
    ProjectTracker();
    // Projects judged against another home folder.
    explicit ProjectTracker(std::string home);

    ProjectScan scan(const std::vector<ProcessSample>& processes,
                     const std::vector<AppGroup>& apps);
    // The `ports` of `scan` over `processes` grouped into their apps, with the grouping
    // left out where no holder's answer depends on it. Established connections are not
    // counted, so a server's idleness is judged from its CPU time alone: meant for a
    // tracker's first scan, which judges nothing idle anyway.
    std::vector<PortOwner> portOwners(const std::vector<ProcessSample>& processes);

    // Where Homebrew lives; unset: "/opt/homebrew" when that exists, else "/usr/local"
    // (looked at on every scan).
    std::optional<std::string> homebrewPrefix;

    const std::string& home() const { return home_; }
    // Entries of the working-directory cache (emptied when it passes 5000).
    size_t cachedDirectories() const { return cwdCache_.size(); }

    // Project root of a working directory; cached for the tracker's life.
    std::optional<std::string> projectRoot(const std::string& directory);

private:
    ProjectScan scanWith(const std::vector<ProcessSample>& processes,
                         const std::vector<AppGroup>& apps, bool connections);

    // One scan's view of the sample: indexes of the processes and apps, the listeners,
    // and the folders that never hold a project.
    struct Sample;

    // Records when each process's CPU time last moved by a noticeable amount.
    void noteCPUTimes(const std::vector<ProcessSample>& processes, Instant now);
    // When `pid`'s CPU time last moved; `now` for a process not seen before.
    Instant lastCPUChange(int32_t pid, Instant now) const;
    std::optional<std::string> workingDirectory(int32_t pid);
    // A shell of the user's that has sat idle in a terminal; nothing otherwise.
    std::optional<IdleTerminal> idleTerminal(const Sample& sample, const ProcessSample& p);
    // The project root and the record of a process that works in a project; nothing
    // for one that does not.
    std::optional<std::pair<std::string, DevProcess>> devProcess(const Sample& sample,
                                                                 const ProcessSample& p);
    // Who holds each listening port, in listening order.
    std::vector<PortOwner> portHolders(const Sample& sample,
                                       const std::vector<Project>& projects) const;

    std::unordered_map<int32_t, std::pair<double, Instant>> lastCPUTime_;
    std::unordered_map<int32_t, std::optional<std::string>> cwdCache_;
    std::string home_;
    std::unordered_map<std::string, std::optional<std::string>> rootCache_;
};

}  // namespace velko

VELKO_HASH(velko::DevProcess);
VELKO_HASH(velko::Project);
VELKO_HASH(velko::IdleTerminal);
VELKO_HASH(velko::PortOwner);
