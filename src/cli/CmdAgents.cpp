// velko agents / tokens / limits: running coding-agent sessions, today's token usage
// from the agents' logs, and the subscription plan limits of Claude and Codex.

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/Format.hpp"
#include "velko/Models.hpp"
#include "velko/Paths.hpp"
#include "velko/ProcInfo.hpp"

namespace velko::cli {
namespace {

// How long the CPU counters are watched to tell working agents from waiting ones: the
// interval of every one-shot command's rates.
constexpr double cpuInterval = oneShotRateSeconds;

// Every process with the facts the session finder uses; CPU from two readings of the
// cumulative counters `cpuInterval` apart.
std::vector<ProcessSample> sampleProcesses() {
    struct First {
        uint64_t cpuNs;
    };
    std::unordered_map<int32_t, First> first;
    for (int32_t pid : ProcInfo::allPids())
        if (auto u = ProcInfo::usage(pid)) first[pid] = {u->cpuNs};
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(cpuInterval));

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

// Whether a process may be Claude Code by its program's name: its own program, or a
// script host running it. Telling them apart takes the arguments, read only for these.
bool mayBeClaude(const std::string& name) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "claude" || n == "bun" || n.starts_with("node");
}

// Seconds between two looks at the user's processes for the folders they name.
constexpr double processLookSeconds = 60;

// The Claude Code configuration folders to count: the default one, then every other
// folder named by CLAUDE_CONFIG_DIR, in our own environment or in one of the user's
// Claude Code processes, now or earlier today.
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

std::string padded(std::string text, size_t width) {
    // Widths count bytes; the texts here are ASCII apart from the odd project name.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

void printSessions(const std::vector<AgentSession>& sessions) {
    if (sessions.empty()) {
        std::cout << "No coding agents running\n";
        return;
    }
    std::cout << padded("PID", 8) << padded("AGENT", 20) << padded("PROJECT", 22)
              << padded("STATUS", 17) << padded("CPU", 8) << padded("MEMORY", 10)
              << padded("CHILDREN", 10) << padded("ACCOUNT", 16) << "STARTED\n";
    for (const auto& s : sessions) {
        std::cout << padded(std::to_string(s.pid), 8) << padded(s.agent, 20)
                  << padded(s.project.empty() ? "-" : s.project, 22) << padded(s.status, 17)
                  << padded(Fmt::cpu(s.cpu), 8) << padded(Fmt::bytes(s.memory), 10)
                  << padded(std::to_string(s.childCount), 10) << padded(s.account, 16)
                  << Fmt::relative(s.startTime) << '\n';
    }
}

void printUsage(const std::string& label, const TokenUsage& u) {
    std::cout << label << ": " << Fmt::number(u.total()) << " tokens (input "
              << Fmt::number(u.input) << ", output " << Fmt::number(u.output) << ", cache read "
              << Fmt::number(u.cacheRead) << ", cache write " << Fmt::number(u.cacheWrite) << ")\n";
    for (const auto& [model, n] : u.byModel)
        std::cout << "  " << padded(model, 32) << Fmt::number(n) << '\n';
}

void printLimits(const std::vector<PlanLimit>& limits) {
    if (limits.empty()) {
        std::cout << "No plan limits (not signed in to Claude Code or Codex)\n";
        return;
    }
    for (const auto& l : limits) {
        std::string who = l.provider + (l.plan.empty() ? "" : " " + l.plan);
        if (l.error) {
            std::cout << who << ": " << *l.error << '\n';
            continue;
        }
        char used[32];
        std::snprintf(used, sizeof used, "%.0f%% used", l.usedPercent);
        std::cout << padded(who, 12) << padded(l.window, 18) << padded(used, 11);
        const std::string reset = l.resetText(), pace = l.pace();
        if (!reset.empty()) std::cout << "  " << reset;
        if (!pace.empty()) std::cout << "  " << pace;
        std::cout << '\n';
    }
}

static Registrar agentsReg{1000, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("agents", "Running coding-agent sessions");
    sub->callback([&ctx] {
        auto sessions = Agents::sessions(sampleProcesses());
        if (ctx.json) {
            printJson(sessions);
            return;
        }
        printSessions(sessions);
    });
}};

static Registrar tokensReg{1010, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("tokens", "Today's token usage of Claude Code and Codex");
    sub->callback([&ctx] {
        // What earlier runs today have read is kept in the user's cache, so this run
        // reads only what the logs gained since.
        const std::string cache = Agents::tokenCachePath();
        Agents::loadTokenCache(cache);
        auto claude = Agents::claudeTokensToday(claudeConfigDirs());
        auto codex = Agents::codexTokensToday();
        Agents::saveTokenCache(cache);
        if (ctx.json) {
            nlohmann::json doc = nlohmann::json::object();
            doc["claude"] = claude;
            doc["codex"] = codex;
            printJson(doc);
            return;
        }
        if (claude.empty() && codex.total() == 0) {
            std::cout << "No token usage today\n";
            return;
        }
        for (const auto& [label, usage] : claude) printUsage(label, usage);
        if (codex.total() > 0) printUsage("Codex", codex);
    });
}};

static Registrar limitsReg{1020, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("limits", "Plan limits of Claude Code and Codex");
    sub->callback([&ctx] {
        auto claude = Agents::claudeLimitsAsync();
        auto codex = Agents::codexLimitsAsync();
        std::vector<PlanLimit> limits = claude.get();
        for (auto& l : codex.get()) limits.push_back(std::move(l));
        if (ctx.json) {
            printJson(limits);
            return;
        }
        printLimits(limits);
    });
}};

}  // namespace
}  // namespace velko::cli
