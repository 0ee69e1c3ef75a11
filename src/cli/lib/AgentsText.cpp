#include "AgentsText.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/System.hpp"
#include "velko/Format.hpp"
#include "velko/ProcInfo.hpp"

namespace velko::cli {

std::vector<ProcessSample> sampleProcesses(double interval) {
    struct First {
        uint64_t cpuNs;
    };
    std::unordered_map<int32_t, First> first;
    for (int32_t pid : ProcInfo::allPids())
        if (auto u = ProcInfo::usage(pid)) first[pid] = {u->cpuNs};
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));

    std::vector<ProcessSample> out;
    for (int32_t pid : ProcInfo::allPids()) {
        auto bsd = ProcInfo::shortBsdInfo(pid);
        if (!bsd || bsd->isZombie()) continue;
        ProcessSample s;
        s.pid = pid;
        s.ppid = bsd->ppid;
        s.uid = bsd->uid;
        s.path = ProcInfo::path(pid);
        s.name = ProcInfo::name(pid, s.path);
        if (auto full = ProcInfo::bsdInfo(pid)) s.startTime = full->startTime();
        if (auto u = ProcInfo::usage(pid)) {
            s.memory = u->footprint;
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            auto f = first.find(pid);
            if (f != first.end() && u->cpuNs >= f->second.cpuNs && elapsed > 0)
                s.cpu = static_cast<double>(u->cpuNs - f->second.cpuNs) / 1e9 / elapsed * 100;
        }
        out.push_back(std::move(s));
    }
    return out;
}

bool mayBeClaude(const std::string& name) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "claude" || n == "bun" || n.starts_with("node");
}

// Seconds between two looks at the user's processes for the folders they name.
constexpr double processLookSeconds = 60;

std::vector<std::string> claudeConfigDirs() {
    std::vector<std::string> dirs = Agents::defaultClaudeConfigDirs();
    std::set<std::string> seen(dirs.begin(), dirs.end());
    auto add = [&](const std::string& dir) {
        if (!dir.empty() && seen.insert(dir).second) dirs.push_back(dir);
    };
    if (const char* own = std::getenv("CLAUDE_CONFIG_DIR")) add(own);
    // A folder counted earlier today stays counted after its sessions have ended.
    for (const std::string& dir : Agents::claudeFoldersToday()) add(dir);
    // The processes are looked at again at most once a processLookSeconds: a folder that
    // a session started since then names is counted from the next look on, in full,
    // since its transcripts are read from their start.
    if (!Agents::claudeProcessLookDue(processLookSeconds)) return dirs;
    const uint32_t me = platform::system().session->userId();
    for (int32_t pid : ProcInfo::allPids()) {
        // The program's name costs one link read; the rest is read only for hosts of
        // the agent, so the scan stays cheap on a machine with thousands of processes.
        const std::string path = ProcInfo::path(pid);
        if (path.empty() || !mayBeClaude(ProcInfo::name(pid, path))) continue;
        auto bsd = ProcInfo::shortBsdInfo(pid);
        if (!bsd || bsd->uid != me) continue;
        for (const std::string& e : ProcInfo::arguments(pid).env)
            if (e.starts_with("CLAUDE_CONFIG_DIR=")) add(e.substr(18));
    }
    Agents::claudeProcessesLookedAt();
    return dirs;
}

namespace {

std::string padded(std::string text, size_t width) {
    // Widths count bytes; the texts here are ASCII apart from the odd project name.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string sessionsText(const std::vector<AgentSession>& sessions) {
    if (sessions.empty()) return "No coding agents running\n";
    std::ostringstream out;
    out << padded("PID", 8) << padded("AGENT", 20) << padded("PROJECT", 22)
              << padded("STATUS", 17) << padded("CPU", 8) << padded("MEMORY", 10)
              << padded("CHILDREN", 10) << padded("ACCOUNT", 16) << "STARTED\n";
    for (const auto& s : sessions) {
        out << padded(std::to_string(s.pid), 8) << padded(s.agent, 20)
                  << padded(s.project.empty() ? "-" : s.project, 22) << padded(s.status, 17)
                  << padded(Fmt::cpu(s.cpu), 8) << padded(Fmt::bytes(s.memory), 10)
                  << padded(std::to_string(s.childCount), 10) << padded(s.account, 16)
                  << Fmt::relative(s.startTime) << '\n';
    }
    return out.str();
}

std::string usageText(const std::string& label, const TokenUsage& u) {
    std::ostringstream out;
    out << label << ": " << Fmt::number(u.total()) << " tokens (input "
              << Fmt::number(u.input) << ", output " << Fmt::number(u.output) << ", cache read "
              << Fmt::number(u.cacheRead) << ", cache write " << Fmt::number(u.cacheWrite) << ")\n";
    for (const auto& [model, n] : u.byModel)
        out << "  " << padded(model, 32) << Fmt::number(n) << '\n';
    return out.str();
}

std::string limitsText(const std::vector<PlanLimit>& limits) {
    if (limits.empty()) return "No plan limits (not signed in to Claude Code or Codex)\n";
    std::ostringstream out;
    for (const auto& l : limits) {
        std::string who = l.provider + (l.plan.empty() ? "" : " " + l.plan);
        if (l.error) {
            out << who << ": " << *l.error << '\n';
            continue;
        }
        char used[32];
        std::snprintf(used, sizeof used, "%.0f%% used", l.usedPercent);
        out << padded(who, 12) << padded(l.window, 18) << padded(used, 11);
        const std::string reset = l.resetText(), pace = l.pace();
        if (!reset.empty()) out << "  " << reset;
        if (!pace.empty()) out << "  " << pace;
        out << '\n';
    }
    return out.str();
}

}  // namespace velko::cli
