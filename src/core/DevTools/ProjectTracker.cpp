/*
 * Works out which projects the user's running developer processes belong to, which shells have
 * been left idle and who holds each listening port. A scan first builds a Sample, a set of indexes
 * over one list of processes, then updates the CPU history and sorts each of the user's processes
 * into a shell, a project process or neither. Port holders are named last because they depend on
 * the projects found. The tracker keeps CPU times, working directories and project roots between
 * scans, so idleness can only be measured by using the same tracker again. `portOwners` takes the
 * same path as `scan` but returns just the ports.
 */
#include "velko/ProjectTracker.hpp"

#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "DevToolsText.hpp"
#include "ProcInfo.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Homebrew.hpp"
#include "velko/Json.hpp"
#include "velko/Paths.hpp"
#include "velko/RecordFields.hpp"

namespace velko {
namespace {

// The limits on time are in seconds: 15 minutes for a server, an hour for a terminal and 10
// minutes for a stuck process. CPU time that moved by less than `cpuMoveSeconds` counts as no
// movement.
constexpr double idleServerSeconds = 900;
constexpr double idleTerminalSeconds = 3600;
constexpr double stuckSeconds = 600;
constexpr double cpuMoveSeconds = 0.05;
constexpr size_t cwdCacheLimit = 5000;
// The walks up folders and up parent processes are bounded, so a deep tree or a loop in the parent
// links can't keep them going.
constexpr int rootWalkLevels = 8;
constexpr int launcherHops = 12;

// Short name lists, searched in place (no set is built when the program starts).
constexpr auto devNames = std::to_array<std::string_view>({
    "node",        "bun",    "deno",    "python",   "python3", "ruby",        "go",
    "cargo",       "java",   "php",     "rails",    "vite",    "next-server", "npm",
    "pnpm",        "yarn",   "uvicorn", "gunicorn", "flask",   "rustc",       "swift",
    "swift-build", "dotnet", "elixir",  "beam.smp", "esbuild", "tsc",         "webpack",
});
// Decides which processes are agents and which count as children of one in the test for stuck
// processes. The longer list below serves only to name a launcher.
constexpr auto agentNames = std::to_array<std::string_view>({"claude", "codex", "gemini"});
constexpr auto launcherAgentNames =
    std::to_array<std::string_view>({"claude", "codex", "gemini", "cursor-agent", "copilot"});

// An exact, case-sensitive comparison, so callers pass a name through `lower` first.
template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<const char*, 14> projectMarkers{
    ".git",      "package.json",     "Cargo.toml", "go.mod",       "pyproject.toml",
    "Gemfile",   "Package.swift",    "pom.xml",    "build.gradle", "composer.json",
    "deno.json", "requirements.txt", "Makefile",   ".xcodeproj",
};

std::string lower(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

// First letter of each word upper case, the rest lower case ("claude" → "Claude").
std::string titleCase(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toTitle(nullptr).toUTF8String(out);
    return out;
}

// The error code keeps an unreadable path from throwing; it simply counts as absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The path as a file URL gives it back: normalised, without a trailing "/".
std::string normalised(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// A folder prefix covers the folder itself and what is inside it.
bool underAny(const std::string& path, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
        // Comparing with "/" added stops a prefix at a folder boundary: "/usr/lib" covers
        // "/usr/lib/x" but not "/usr/library". The prefix "/" becomes empty and so covers each
        // absolute path.
        const std::string folder =
            !prefix.empty() && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
        return path == folder || path.starts_with(folder + "/");
    });
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    // The parent of "/a" is "/", and so is that of "/" itself, so callers need their own stop at
    // the root.
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Records ----

bool DevProcess::isIdle(Instant now) const {
    // `idleSince` is set by `devProcess` only for a listening process without established
    // connections, so other processes are not idle here. Exactly 900 seconds is not yet idle.
    return idleSince && now - *idleSince > idleServerSeconds;
}
bool DevProcess::isIdle() const { return isIdle(currentInstant()); }

double Project::cpu() const {
    double total = 0;
    for (const auto& p : processes) total += p.cpu;
    return total;
}

uint64_t Project::memory() const {
    uint64_t total = 0;
    for (const auto& p : processes) total += p.memory;
    return total;
}

// Sorted, with duplicates kept: two processes sharing port 3000 list it twice.
std::vector<int> Project::ports() const {
    std::vector<int> out;
    for (const auto& p : processes) out.insert(out.end(), p.ports.begin(), p.ports.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The set removes repeats and leaves the names in alphabetical order.
std::vector<std::string> Project::startedBy() const {
    std::set<std::string> names;
    for (const auto& p : processes) names.insert(p.startedBy);
    return {names.begin(), names.end()};
}

// A process needs a port to count, and the copies keep the order in which the processes were
// found.
std::vector<DevProcess> Project::idleServers(Instant now) const {
    std::vector<DevProcess> out;
    for (const auto& p : processes)
        if (!p.ports.empty() && p.isIdle(now)) out.push_back(p);
    return out;
}

std::vector<DevProcess> Project::idleServers() const { return idleServers(currentInstant()); }

// The process id is included because several processes can listen on the same port: process 412 on
// port 3000 has the id "412-3000".
std::string PortOwner::id() const {
    return std::to_string(port.pid) + "-" + std::to_string(port.port);
}

VELKO_RECORD(DevProcess, VELKO_KEY(pid), VELKO_KEY(name), VELKO_KEY(command), VELKO_KEY(cpu),
             VELKO_KEY(memory), VELKO_KEY(ports), VELKO_KEY(startedBy),
             VELKO_INSTANT_KEY(startTime), VELKO_OPTIONAL_INSTANT_KEY(idleSince),
             VELKO_KEY(isStuck))
VELKO_RECORD(Project, VELKO_KEY(path), VELKO_KEY(name), VELKO_KEY(processes))
VELKO_RECORD(IdleTerminal, VELKO_KEY(pid), VELKO_KEY(app), VELKO_KEY(tty), VELKO_KEY(cwd),
             VELKO_KEY(idleFor))
VELKO_RECORD(PortOwner, VELKO_KEY(port), VELKO_KEY(holderKind), VELKO_KEY(holderName),
             VELKO_KEY(idle))
VELKO_RECORD(ProjectScan, VELKO_KEY(projects), VELKO_KEY(terminals), VELKO_KEY(ports))

// ---- Tracker ----

ProjectTracker::ProjectTracker() : ProjectTracker(paths::homeDirectory()) {}

// Normalised once here because the home folder is later compared with other paths as plain text,
// where a trailing "/" would break the match.
ProjectTracker::ProjectTracker(std::string home) : home_(normalised(home)) {}

// Walks up from the directory to find the project it belongs to. The nearest folder with ".git"
// wins, then the highest folder with another marker, then the directory itself if it is inside the
// home folder. With "package.json" in both shop and shop/web and no repository, shop/web/src
// belongs to shop; a ".git" in shop/web makes it shop/web instead.
std::optional<std::string> ProjectTracker::projectRoot(const std::string& directory) {
    if (auto it = rootCache_.find(directory); it != rootCache_.end()) return it->second;
    std::optional<std::string> candidate;
    std::optional<std::string> answer;
    std::string path = normalised(directory);
    for (int level = 0; level < rootWalkLevels; ++level) {
        // Stops before testing the home folder, so a marker or repository placed directly in it
        // doesn't turn everything below into one project. A path shorter than the home path ends
        // the walk as well.
        if (path == home_ || path == "/" || path.size() < home_.size()) break;
        for (const char* marker : projectMarkers) {
            if (exists(path + "/" + marker)) {
                candidate = path;  // a higher marked level replaces a lower one
                // Leaves only the loop over markers; the walk goes on upwards, as a repository or
                // a higher marker may still follow.
                break;
            }
        }
        if (exists(path + "/.git")) {
            answer = path;  // the nearest repository wins
            break;
        }
        path = parentOf(path);
    }
    if (!answer) {
        if (candidate)
            answer = candidate;
        else if (directory.starts_with(home_ + "/"))
            answer = directory;
    }
    // An answer of "no project" is stored too, so the disk is not searched again for the same
    // folder. A marker added later goes unnoticed while the entry stays.
    rootCache_[directory] = answer;
    return answer;
}

std::vector<PortOwner> ProjectTracker::portOwners(const std::vector<ProcessSample>& processes) {
    // Only a holder of another user than root, running a program outside the system's
    // own folders, may be named after its app: the rest need no grouping (which reads
    // the package index).
    const auto systemPrefixes = platform::system().facts->systemExecutablePrefixes();
    const bool named = std::any_of(processes.begin(), processes.end(), [&](const ProcessSample& p) {
        return p.uid != 0 && !underAny(p.path, systemPrefixes);
    });
    // Without groups the holders of ports get the same kinds as before, since no process in this
    // case can reach the branch that looks up an app.
    return scanWith(processes, named ? AppGrouper::group(processes) : std::vector<AppGroup>{},
                    false)
        .ports;
}

// Indexes over one list of processes, built once per scan so later lookups need no search. It
// stores pointers into the `processes` and `apps` given to the constructor, so both must outlive
// it and stay unchanged.
struct ProjectTracker::Sample {
    Instant now = 0;
    std::vector<std::string> systemPrefixes;
    std::vector<std::string> dataFolders;  // the apps' data folders in the home folder
    std::unordered_map<int32_t, const ProcessSample*> byPid;
    std::vector<const ProcessSample*> mine;  // the user's own processes, in sample order
    std::set<int32_t> parentsOfMine;
    std::unordered_map<int32_t, const AppGroup*> appOf;
    FDSummary sockets;  // of every sampled process, read once
    std::unordered_map<int32_t, std::vector<int>> portsOf;

    // `connections` counts the established connections too (for the servers' idleness).
    Sample(const std::vector<ProcessSample>& processes, const std::vector<AppGroup>& apps,
           const std::string& home, bool connections)
        : now(currentInstant()) {
        auto& system = platform::system();
        const uint32_t myUid = system.session->userId();
        systemPrefixes = system.facts->systemExecutablePrefixes();
        // The folders are given relative to the home folder and are made absolute here for
        // comparison with working directories.
        for (const auto& folder : system.session->appDataFolders())
            dataFolders.push_back(home + "/" + folder);
        for (const auto& p : processes) {
            byPid[p.pid] = &p;
            if (p.uid == myUid) mine.push_back(&p);
        }
        // Only the user's own processes count as children, which is what `idleTerminal` relies on
        // to see whether a shell is running something.
        for (const auto* p : mine) parentsOfMine.insert(p->ppid);
        for (const auto& app : apps)
            for (const auto& p : app.processes) appOf[p.pid] = &app;

        std::vector<std::pair<int32_t, std::string>> pids;
        pids.reserve(processes.size());
        // Processes of all users are passed on, not just `mine`, because port holders are reported
        // for the whole sample.
        for (const auto& p : processes) pids.emplace_back(p.pid, p.name);
        sockets = FDReader::scanEveryListener(pids, connections);
        for (const auto& l : sockets.listening) portsOf[l.pid].push_back(l.port);
    }

    const ProcessSample* process(int32_t pid) const {
        auto it = byPid.find(pid);
        return it == byPid.end() ? nullptr : it->second;
    }

    // The group of a process if it has a bundle path; groups without one don't count as an app
    // here.
    const AppGroup* bundledApp(int32_t pid) const {
        auto it = appOf.find(pid);
        return it != appOf.end() && it->second->bundlePath ? it->second : nullptr;
    }

    // The app or agent that started a process, found up its ancestry; "Terminal" when none is.
    std::string launcher(const ProcessSample& start) const {
        // The walk starts at the process itself and at each step tries the app of its responsible
        // process, its own app and its name as an agent, in that order. For node started by
        // claude, with no app found for either, the second step gives "Claude".
        const ProcessSample* current = &start;
        for (int hop = 0; hop < launcherHops; ++hop) {
            if (const auto* app = bundledApp(current->responsiblePid)) return app->name;
            if (const auto* app = bundledApp(current->pid)) return app->name;
            if (among(launcherAgentNames, lower(current->name))) return titleCase(current->name);
            const auto* parent = process(current->ppid);
            // Process ids below 2 are the system's first process or the kernel, which start
            // everything and so name no launcher.
            if (!parent || parent->pid < 2) break;
            current = parent;
        }
        return "Terminal";
    }

    // Whether an agent is the process's parent or grandparent.
    bool agentAncestor(const ProcessSample& p) const {
        // Looks just two levels up, enough for an agent that runs a command through a shell:
        // agent, shell, command.
        const auto* parent = process(p.ppid);
        if (!parent) return false;
        if (among(agentNames, lower(parent->name))) return true;
        const auto* grand = process(parent->ppid);
        return grand && among(agentNames, lower(grand->name));
    }
};

namespace {

// Expects a lower-case name. A leading "-" is the convention for a login shell, as in "-zsh".
bool isShell(const std::string& shortName) {
    return AppGrouper::shells().count(shortName) || shortName.starts_with("-");
}

// Joined with single spaces and without quoting, so the text is for reading: the boundaries of
// arguments that contain spaces are lost.
std::string commandLine(int32_t pid) {
    std::string command;
    for (const auto& a : ProcInfo::arguments(pid).args) command += (command.empty() ? "" : " ") + a;
    return command;
}

// The Homebrew package a program under the prefix belongs to: the folder after "/Cellar/".
std::string brewPackageOf(const std::string& path) {
    constexpr std::string_view cellar = "/Cellar/";
    auto at = path.rfind(cellar);
    std::string rest = at == std::string::npos ? path : path.substr(at + cellar.size());
    return rest.substr(0, rest.find('/'));
}

}  // namespace

// Remembers for each process its CPU time and when that last moved. A small change keeps the old
// pair, base value included, so slow work adds up: 10.00 at second 0 and 10.03 at second 60 keep
// the first entry, then 10.06 at second 120 replaces it. Updating the base each time would let a
// slow process look still for ever.
void ProjectTracker::noteCPUTimes(const std::vector<ProcessSample>& processes, Instant now) {
    std::unordered_map<int32_t, std::pair<double, Instant>> fresh;
    fresh.reserve(processes.size());
    for (const auto& p : processes) {
        auto it = lastCPUTime_.find(p.pid);
        if (it != lastCPUTime_.end() && std::fabs(it->second.first - p.cpuTime) < cpuMoveSeconds)
            fresh[p.pid] = it->second;
        else
            fresh[p.pid] = {p.cpuTime, now};
    }
    // The new map replaces the old one, so processes that have ended are forgotten.
    lastCPUTime_ = std::move(fresh);
}

// An unknown process counts as having moved just now. Since a first sighting is also stored with
// the current time, idleness is counted from the first scan that saw the process, not from its
// start.
Instant ProjectTracker::lastCPUChange(int32_t pid, Instant now) const {
    auto it = lastCPUTime_.find(pid);
    return it == lastCPUTime_.end() ? now : it->second.second;
}

std::optional<std::string> ProjectTracker::workingDirectory(int32_t pid) {
    if (auto it = cwdCache_.find(pid); it != cwdCache_.end()) return it->second;
    auto dir = ProcInfo::cwd(pid);
    // A failed lookup is stored as well and is not repeated. Past the limit the whole cache is
    // emptied, and `dir` is a separate copy that can still be returned.
    cwdCache_[pid] = dir;
    if (cwdCache_.size() > cwdCacheLimit) cwdCache_.clear();
    return dir;
}

// Reports a shell only if it has no child of the user's, has used no noticeable CPU time for over
// an hour and was started by "login" or by a process of a bundled app. The parent test leaves out
// shells that scripts or services run in the background.
std::optional<IdleTerminal> ProjectTracker::idleTerminal(const Sample& sample,
                                                         const ProcessSample& p) {
    const double idleFor = sample.now - lastCPUChange(p.pid, sample.now);
    const auto* parent = sample.process(p.ppid);
    const bool hasChild = sample.parentsOfMine.count(p.pid) > 0;
    const bool inTerminal = parent && (parent->name == "login" || sample.bundledApp(parent->pid));
    if (hasChild || !(idleFor > idleTerminalSeconds) || !inTerminal) return std::nullopt;
    return IdleTerminal{p.pid, sample.launcher(p), "", workingDirectory(p.pid).value_or(""),
                        idleFor};
}

// Decides whether a process belongs to a project and describes it. The path is tested first
// because it needs no lookup; the working directory and then the project root follow, each only if
// the step before it succeeded.
std::optional<std::pair<std::string, DevProcess>> ProjectTracker::devProcess(
    const Sample& sample, const ProcessSample& p) {
    if (underAny(p.path, sample.systemPrefixes)) return std::nullopt;
    auto cwd = workingDirectory(p.pid);
    // Programs that work inside an app's data folder are taken for that app's helpers, not for the
    // user's project work.
    if (!cwd || underAny(*cwd, sample.dataFolders)) return std::nullopt;
    auto root = projectRoot(*cwd);
    if (!root) return std::nullopt;

    const std::string shortName = lower(p.name);
    auto portsIt = sample.portsOf.find(p.pid);
    const bool listens = portsIt != sample.portsOf.end();
    // The prefixes catch versioned names such as "python3.12", which the list doesn't hold.
    // Listening on a port is enough whatever the name.
    const bool isDev = among(devNames, shortName) || listens || shortName.starts_with("python") ||
                       shortName.starts_with("node");
    const bool isAgent = among(agentNames, shortName);
    // The name and port tests matter only outside the home folder: inside it, any process that has
    // a project root is kept.
    if (!isDev && !isAgent && !cwd->starts_with(home_ + "/")) return std::nullopt;

    const Instant now = sample.now;
    DevProcess d;
    d.pid = p.pid;
    d.name = p.name;
    d.command = commandLine(p.pid);
    d.cpu = p.cpu;
    d.memory = p.memory;
    if (listens) d.ports = portsIt->second;
    auto conn = sample.sockets.connections.find(p.pid);
    const int established = conn == sample.sockets.connections.end() ? 0 : conn->second;
    // The time of the last CPU movement is stored even if it was a moment ago; `isIdle` applies
    // the 15 minutes later. One established connection is enough to leave the server without an
    // idle time.
    if (!d.ports.empty() && established <= 0) d.idleSince = lastCPUChange(p.pid, now);
    // Stuck means a descendant of an agent that holds no port, is no agent itself, and has been
    // both alive and without CPU movement for over 10 minutes. A server waiting for requests looks
    // just as still, which is why ports rule it out.
    d.isStuck = d.ports.empty() && sample.agentAncestor(p) &&
                now - lastCPUChange(p.pid, now) > stuckSeconds &&
                now - p.startTime > stuckSeconds && !isAgent;
    d.startedBy = sample.launcher(p);
    d.startTime = p.startTime;
    return std::pair{std::move(*root), std::move(d)};
}

// Gives each listening socket one owner, trying a project first, then Homebrew, then an app;
// whatever is left stays with the system. The order matters: a node installed by Homebrew that
// serves a project is listed under the project.
std::vector<PortOwner> ProjectTracker::portHolders(const Sample& sample,
                                                   const std::vector<Project>& projects) const {
    const std::string brew = homebrewPrefix ? *homebrewPrefix : Homebrew::prefix();
    // Returns pointers into `projects`, usable only while that list stays unchanged, or two nulls
    // when no project holds the process.
    const auto projectServer = [&](int32_t pid) -> std::pair<const Project*, const DevProcess*> {
        for (const auto& project : projects)
            for (const auto& d : project.processes)
                if (d.pid == pid) return {&project, &d};
        return {nullptr, nullptr};
    };
    std::vector<PortOwner> owners;
    for (const auto& l : sample.sockets.listening) {
        const auto* process = sample.process(l.pid);
        // A socket whose process is not in the sample has no path, so it stays with the system
        // under the name that came with the socket.
        const std::string path = process ? process->path : "";
        PortOwner owner{l, AppGrouper::systemName(), process ? process->name : l.processName,
                        false};
        if (const auto [holder, dev] = projectServer(l.pid); dev) {
            owner.holderKind = "Project";
            owner.holderName = holder->name;
            owner.idle = dev->isIdle(sample.now);
        } else if (path.starts_with(brew + "/Cellar") || path.starts_with(brew + "/opt")) {
            owner.holderKind = "Homebrew";
            owner.holderName = brewPackageOf(path);
        } else if (process && process->uid != 0 && !underAny(path, sample.systemPrefixes)) {
            owner.holderKind = "App";
            // Without a group the owner keeps the process name set above.
            auto app = sample.appOf.find(l.pid);
            if (app != sample.appOf.end()) owner.holderName = app->second->name;
        }
        owners.push_back(std::move(owner));
    }
    return owners;
}

ProjectScan ProjectTracker::scan(const std::vector<ProcessSample>& processes,
                                 const std::vector<AppGroup>& apps) {
    return scanWith(processes, apps, true);
}

ProjectScan ProjectTracker::scanWith(const std::vector<ProcessSample>& processes,
                                     const std::vector<AppGroup>& apps, bool connections) {
    const Sample sample(processes, apps, home_, connections);
    // Has to run before any process is judged, as the tests for idle and stuck read the history it
    // writes. It uses the sample's time so that all durations in a scan share one clock reading.
    noteCPUTimes(processes, sample.now);

    ProjectScan out;
    std::vector<Project> projects;
    std::unordered_map<std::string, size_t> projectIndex;
    for (const auto* p : sample.mine) {
        // Programs inside an app bundle belong to the app and are neither terminals nor project
        // processes.
        if (BundleResolver::bundlePath(p->path)) continue;
        if (isShell(lower(p->name))) {
            if (auto terminal = idleTerminal(sample, *p))
                out.terminals.push_back(std::move(*terminal));
            // A shell ends here even if it is not idle, so it never appears as a project process.
            continue;
        }
        auto found = devProcess(sample, *p);
        if (!found) continue;
        auto& [root, process] = *found;
        // Stores a position and not a pointer, because adding to `projects` may move its elements.
        // A root seen for the first time gets the current size, which is the index the next
        // push_back fills.
        auto [it, created] = projectIndex.try_emplace(root, projects.size());
        if (created) projects.push_back({root, lastComponent(root), {}});
        projects[it->second].processes.push_back(std::move(process));
    }
    // Must come before `projects` is moved into the result, since it looks up owners in that list.
    out.ports = portHolders(sample, projects);

    // The project using the most memory comes first, and equal ones keep the order in which they
    // were found. The positions in `projectIndex` no longer hold after this.
    std::stable_sort(projects.begin(), projects.end(),
                     [](const Project& a, const Project& b) { return a.memory() > b.memory(); });
    out.projects = std::move(projects);
    return out;
}

}  // namespace velko

VELKO_RECORD_HASH(velko::DevProcess)
VELKO_RECORD_HASH(velko::Project)
VELKO_RECORD_HASH(velko::IdleTerminal)
VELKO_RECORD_HASH(velko::PortOwner)
