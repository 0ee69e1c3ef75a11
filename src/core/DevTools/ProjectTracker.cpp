#include "velko/ProjectTracker.hpp"

#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "DevToolsText.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Homebrew.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"
#include "velko/Paths.hpp"
#include "ProcInfo.hpp"

namespace velko {
namespace {

constexpr double idleServerSeconds = 900;
constexpr double idleTerminalSeconds = 3600;
constexpr double stuckSeconds = 600;
constexpr double cpuMoveSeconds = 0.05;
constexpr size_t cwdCacheLimit = 5000;
constexpr int rootWalkLevels = 8;
constexpr int launcherHops = 12;

const std::set<std::string> devNames{
    "node", "bun",   "deno", "python", "python3", "ruby",  "go",          "cargo",   "java",    "php",
    "rails", "vite", "next-server", "npm", "pnpm", "yarn", "uvicorn", "gunicorn", "flask", "rustc",
    "swift", "swift-build", "dotnet", "elixir", "beam.smp", "esbuild", "tsc", "webpack",
};
const std::set<std::string> agentNames{"claude", "codex", "gemini"};
const std::set<std::string> launcherAgentNames{"claude", "codex", "gemini", "cursor-agent", "copilot"};
constexpr std::array<const char*, 14> projectMarkers{
    ".git",         "package.json", "Cargo.toml", "go.mod",        "pyproject.toml", "Gemfile",         "Package.swift",
    "pom.xml",      "build.gradle", "composer.json", "deno.json", "requirements.txt", "Makefile", ".xcodeproj",
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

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
        const std::string folder = !prefix.empty() && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
        return path == folder || startsWith(path, folder + "/");
    });
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Records ----

bool DevProcess::isIdle(Instant now) const { return idleSince && now - *idleSince > idleServerSeconds; }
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

std::vector<int> Project::ports() const {
    std::vector<int> out;
    for (const auto& p : processes) out.insert(out.end(), p.ports.begin(), p.ports.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Project::startedBy() const {
    std::set<std::string> names;
    for (const auto& p : processes) names.insert(p.startedBy);
    return {names.begin(), names.end()};
}

std::vector<DevProcess> Project::idleServers(Instant now) const {
    std::vector<DevProcess> out;
    for (const auto& p : processes)
        if (!p.ports.empty() && p.isIdle(now)) out.push_back(p);
    return out;
}

std::vector<DevProcess> Project::idleServers() const { return idleServers(currentInstant()); }

std::string PortOwner::id() const { return std::to_string(port.pid) + "-" + std::to_string(port.port); }

VELKO_RECORD(DevProcess, VELKO_KEY(pid), VELKO_KEY(name), VELKO_KEY(command), VELKO_KEY(cpu), VELKO_KEY(memory),
             VELKO_KEY(ports), VELKO_KEY(startedBy), VELKO_INSTANT_KEY(startTime),
             VELKO_OPTIONAL_INSTANT_KEY(idleSince), VELKO_KEY(isStuck))
VELKO_RECORD(Project, VELKO_KEY(path), VELKO_KEY(name), VELKO_KEY(processes))
VELKO_RECORD(IdleTerminal, VELKO_KEY(pid), VELKO_KEY(app), VELKO_KEY(tty), VELKO_KEY(cwd), VELKO_KEY(idleFor))
VELKO_RECORD(PortOwner, VELKO_KEY(port), VELKO_KEY(holderKind), VELKO_KEY(holderName), VELKO_KEY(idle))
VELKO_RECORD(ProjectScan, VELKO_KEY(projects), VELKO_KEY(terminals), VELKO_KEY(ports))

// ---- Tracker ----

ProjectTracker::ProjectTracker() : ProjectTracker(paths::homeDirectory()) {}

ProjectTracker::ProjectTracker(std::string home) : home_(normalised(home)) {}

std::optional<std::string> ProjectTracker::projectRoot(const std::string& directory) {
    if (auto it = rootCache_.find(directory); it != rootCache_.end()) return it->second;
    std::optional<std::string> candidate;
    std::optional<std::string> answer;
    std::string path = normalised(directory);
    for (int level = 0; level < rootWalkLevels; ++level) {
        if (path == home_ || path == "/" || path.size() < home_.size()) break;
        for (const char* marker : projectMarkers) {
            if (exists(path + "/" + marker)) {
                candidate = path;  // a higher marked level replaces a lower one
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
        else if (startsWith(directory, home_ + "/"))
            answer = directory;
    }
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
    return scanWith(processes, named ? AppGrouper::group(processes) : std::vector<AppGroup>{}, false).ports;
}

ProjectScan ProjectTracker::scan(const std::vector<ProcessSample>& processes, const std::vector<AppGroup>& apps) {
    return scanWith(processes, apps, true);
}

ProjectScan ProjectTracker::scanWith(const std::vector<ProcessSample>& processes, const std::vector<AppGroup>& apps,
                                     bool connections) {
    const Instant now = currentInstant();
    auto& system = platform::system();
    const uint32_t myUid = system.session->userId();
    const auto systemPrefixes = system.facts->systemExecutablePrefixes();
    std::vector<std::string> dataFolders;
    for (const auto& folder : system.session->appDataFolders()) dataFolders.push_back(home_ + "/" + folder);

    // 1. Indexes.
    std::unordered_map<int32_t, const ProcessSample*> byPid;
    std::vector<const ProcessSample*> mine;
    for (const auto& p : processes) {
        byPid[p.pid] = &p;
        if (p.uid == myUid) mine.push_back(&p);
    }
    std::unordered_map<int32_t, const AppGroup*> appOf;
    for (const auto& app : apps)
        for (const auto& p : app.processes) appOf[p.pid] = &app;
    const auto sampleOf = [&](int32_t pid) -> const ProcessSample* {
        auto it = byPid.find(pid);
        return it == byPid.end() ? nullptr : it->second;
    };
    const auto bundledApp = [&](int32_t pid) -> const AppGroup* {
        auto it = appOf.find(pid);
        return it != appOf.end() && it->second->bundlePath ? it->second : nullptr;
    };

    // 2. Sockets of every sampled process, read once.
    std::vector<std::pair<int32_t, std::string>> pids;
    pids.reserve(processes.size());
    for (const auto& p : processes) pids.emplace_back(p.pid, p.name);
    const FDSummary sockets = FDReader::scanEveryListener(pids, connections);
    std::unordered_map<int32_t, std::vector<int>> portsOf;
    for (const auto& l : sockets.listening) portsOf[l.pid].push_back(l.port);

    // 3. When each process's CPU time last moved by a noticeable amount.
    std::unordered_map<int32_t, std::pair<double, Instant>> fresh;
    fresh.reserve(processes.size());
    for (const auto& p : processes) {
        auto it = lastCPUTime_.find(p.pid);
        if (it != lastCPUTime_.end() && std::fabs(it->second.first - p.cpuTime) < cpuMoveSeconds)
            fresh[p.pid] = it->second;
        else
            fresh[p.pid] = {p.cpuTime, now};
    }
    lastCPUTime_ = std::move(fresh);
    const auto lastChange = [&](int32_t pid) {
        auto it = lastCPUTime_.find(pid);
        return it == lastCPUTime_.end() ? now : it->second.second;
    };

    const auto launcher = [&](const ProcessSample& start) -> std::string {
        const ProcessSample* current = &start;
        for (int hop = 0; hop < launcherHops; ++hop) {
            if (const auto* app = bundledApp(current->responsiblePid)) return app->name;
            if (const auto* app = bundledApp(current->pid)) return app->name;
            if (launcherAgentNames.count(lower(current->name))) return titleCase(current->name);
            const auto* parent = sampleOf(current->ppid);
            if (!parent || parent->pid < 2) break;
            current = parent;
        }
        return "Terminal";
    };

    const auto workingDirectory = [&](int32_t pid) -> std::optional<std::string> {
        if (auto it = cwdCache_.find(pid); it != cwdCache_.end()) return it->second;
        auto dir = ProcInfo::cwd(pid);
        cwdCache_[pid] = dir;
        if (cwdCache_.size() > cwdCacheLimit) cwdCache_.clear();
        return dir;
    };

    // 4.
    ProjectScan out;
    std::vector<Project> projects;
    std::unordered_map<std::string, size_t> projectIndex;
    std::set<int32_t> parentsOfMine;
    for (const auto* p : mine) parentsOfMine.insert(p->ppid);

    // 5.
    for (const auto* pp : mine) {
        const ProcessSample& p = *pp;
        if (BundleResolver::bundlePath(p.path)) continue;
        const std::string shortName = lower(p.name);

        if (AppGrouper::shells().count(shortName) || startsWith(shortName, "-")) {
            const double idleFor = now - lastChange(p.pid);
            const auto* parent = sampleOf(p.ppid);
            const bool hasChild = parentsOfMine.count(p.pid) > 0;
            const bool inTerminal = parent && (parent->name == "login" || bundledApp(parent->pid));
            if (!hasChild && idleFor > idleTerminalSeconds && inTerminal)
                out.terminals.push_back({p.pid, launcher(p), "", workingDirectory(p.pid).value_or(""), idleFor});
            continue;
        }

        if (underAny(p.path, systemPrefixes)) continue;
        auto cwd = workingDirectory(p.pid);
        if (!cwd) continue;
        if (underAny(*cwd, dataFolders)) continue;
        auto root = projectRoot(*cwd);
        if (!root) continue;

        auto portsIt = portsOf.find(p.pid);
        const bool listens = portsIt != portsOf.end();
        const bool isDev = devNames.count(shortName) || listens || startsWith(shortName, "python") ||
                           startsWith(shortName, "node");
        const bool isAgent = agentNames.count(shortName) > 0;
        if (!isDev && !isAgent && !startsWith(*cwd, home_ + "/")) continue;

        DevProcess d;
        d.pid = p.pid;
        d.name = p.name;
        const auto args = ProcInfo::arguments(p.pid).args;
        for (const auto& a : args) d.command += (d.command.empty() ? "" : " ") + a;
        d.cpu = p.cpu;
        d.memory = p.memory;
        if (listens) d.ports = portsIt->second;
        auto conn = sockets.connections.find(p.pid);
        const int established = conn == sockets.connections.end() ? 0 : conn->second;
        if (!d.ports.empty() && established <= 0) d.idleSince = lastChange(p.pid);

        const auto* parent = sampleOf(p.ppid);
        bool agentAncestor = false;
        if (parent) {
            if (agentNames.count(lower(parent->name))) {
                agentAncestor = true;
            } else if (const auto* grand = sampleOf(parent->ppid)) {
                agentAncestor = agentNames.count(lower(grand->name)) > 0;
            }
        }
        d.isStuck = d.ports.empty() && agentAncestor && now - lastChange(p.pid) > stuckSeconds &&
                    now - p.startTime > stuckSeconds && !isAgent;
        d.startedBy = launcher(p);
        d.startTime = p.startTime;

        auto [it, created] = projectIndex.try_emplace(*root, projects.size());
        if (created) projects.push_back({*root, lastComponent(*root), {}});
        projects[it->second].processes.push_back(std::move(d));
    }

    // 6. Port owners.
    const std::string brew = homebrewPrefix ? *homebrewPrefix : Homebrew::prefix();
    for (const auto& l : sockets.listening) {
        const auto* sample = sampleOf(l.pid);
        const std::string path = sample ? sample->path : "";
        const std::string fallback = sample ? sample->name : l.processName;
        PortOwner owner{l, AppGrouper::systemName(), fallback, false};

        const DevProcess* dev = nullptr;
        const Project* holder = nullptr;
        for (const auto& project : projects) {
            for (const auto& d : project.processes)
                if (d.pid == l.pid) {
                    dev = &d;
                    holder = &project;
                    break;
                }
            if (dev) break;
        }
        if (dev) {
            owner.holderKind = "Project";
            owner.holderName = holder->name;
            owner.idle = dev->isIdle(now);
        } else if (startsWith(path, brew + "/Cellar") || startsWith(path, brew + "/opt")) {
            owner.holderKind = "Homebrew";
            constexpr std::string_view cellar = "/Cellar/";
            auto at = path.rfind(cellar);
            std::string rest = at == std::string::npos ? path : path.substr(at + cellar.size());
            owner.holderName = rest.substr(0, rest.find('/'));
        } else if (sample && sample->uid != 0 && !underAny(path, systemPrefixes)) {
            owner.holderKind = "App";
            auto app = appOf.find(l.pid);
            if (app != appOf.end()) owner.holderName = app->second->name;
        }
        out.ports.push_back(std::move(owner));
    }

    // 7.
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
