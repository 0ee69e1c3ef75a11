// The processes the agent finders look at: every process sampled over an interval, and
// the Claude Code configuration folders the user's running agents name.

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ProcInfo.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/Models.hpp"

namespace velko::Agents {
namespace {

// Seconds between two looks at the user's processes for the folders they name.
constexpr double processLookSeconds = 60;

}  // namespace

bool mayBeClaude(const std::string& programName) {
    std::string n = programName;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "claude" || n == "bun" || n.starts_with("node");
}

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

std::vector<std::string> claudeConfigDirs() {
    std::vector<std::string> dirs = defaultClaudeConfigDirs();
    std::set<std::string> seen(dirs.begin(), dirs.end());
    auto add = [&](const std::string& dir) {
        if (!dir.empty() && seen.insert(dir).second) dirs.push_back(dir);
    };
    if (const char* own = std::getenv("CLAUDE_CONFIG_DIR")) add(own);
    // A folder counted earlier today stays counted after its sessions have ended.
    for (const std::string& dir : claudeFoldersToday()) add(dir);
    // The processes are looked at again at most once a processLookSeconds: a folder that
    // a session started since then names is counted from the next look on, in full,
    // since its transcripts are read from their start.
    if (!claudeProcessLookDue(processLookSeconds)) return dirs;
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
    claudeProcessesLookedAt();
    return dirs;
}

}  // namespace velko::Agents
