// Running coding-agent sessions: recognising agent processes, attributing each
// session to its project folder and account, and totalling its process tree.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "Agents/AgentsInternal.hpp"
#include "ProcInfo.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Models.hpp"

namespace velko {
namespace {

struct AgentRow {
    std::string_view key;  // an npm package name when it begins with "@"
    const char* name;
};

constexpr AgentRow agentTable[] = {
    {"claude", "Claude Code"},
    {"@anthropic-ai/claude-code", "Claude Code"},
    {"codex", "Codex"},
    {"@openai/codex", "Codex"},
    {"gemini", "Gemini CLI"},
    {"@google/gemini-cli", "Gemini CLI"},
    {"copilot", "GitHub Copilot CLI"},
    {"@github/copilot", "GitHub Copilot CLI"},
    {"cursor-agent", "Cursor"},
    {"antigravity", "Antigravity CLI"},
    {"grok", "Grok Bot"},
};

// Whether the executable lies inside an application bundle, by the same rule the
// app grouping uses.
bool insideAppBundle(std::string_view path) { return BundleResolver::bundlePath(path).has_value(); }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The configuration folder named by the first CLAUDE_CONFIG_DIR or CODEX_HOME entry.
std::string accountOf(const std::vector<std::string>& env) {
    for (const std::string& entry : env) {
        std::string_view e(entry);
        if (!e.starts_with("CLAUDE_CONFIG_DIR=") && !e.starts_with("CODEX_HOME=")) continue;
        std::string_view dir = e.substr(e.find('=') + 1);
        std::string name = agents::lastPathComponent(dir);
        return name.empty() || name == "/" ? std::string("Default") : name;
    }
    return "Default";
}

}  // namespace

namespace Agents {

std::optional<std::string> agentName(const ProcessSample& sample,
                                     const std::vector<std::string>& args) {
    const std::string shortName = lowered(sample.name);
    // Desktop apps of the same vendors live in bundles and are not agents.
    if (insideAppBundle(sample.path)) return std::nullopt;
    for (const AgentRow& row : agentTable)
        if (!row.key.starts_with('@') && shortName == row.key) return row.name;

    // Otherwise only a script host running an agent's script can be one.
    if (shortName != "bun" && !shortName.starts_with("node")) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < args.size() && i < 3; ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    for (const AgentRow& row : agentTable) {
        if (!contains(joined, row.key)) continue;
        if (row.key.starts_with('@') || contains(joined, "/bin/" + std::string(row.key)))
            return row.name;
    }
    return std::nullopt;
}

std::vector<AgentSession> sessions(const std::vector<ProcessSample>& processes,
                                   const std::map<int32_t, std::string>& statusOverride) {
    std::vector<AgentSession> out;
    try {
        const uint32_t me = platform::system().session->userId();
        std::unordered_map<int32_t, std::vector<const ProcessSample*>> children;
        std::unordered_map<int32_t, const ProcessSample*> byPid;
        for (const ProcessSample& p : processes) {
            children[p.ppid].push_back(&p);
            byPid.emplace(p.pid, &p);  // the first sample of a pid
        }
        std::unordered_set<int32_t> covered;

        for (const ProcessSample& s : processes) {
            if (s.uid != me || covered.count(s.pid)) continue;
            const ProcessArguments args = ProcInfo::arguments(s.pid);
            auto agent = agentName(s, args.args);
            if (!agent) continue;
            // A child of an agent belongs to its parent's session.
            if (auto parent = byPid.find(s.ppid); parent != byPid.end() && s.ppid != s.pid) {
                const ProcessSample& pp = *parent->second;
                if (agentName(pp, ProcInfo::arguments(pp.pid).args)) continue;
            }

            AgentSession session;
            session.pid = s.pid;
            session.agent = *agent;
            session.startTime = s.startTime;
            session.cpu = s.cpu;
            session.memory = s.memory;
            // Every descendant once; the visited set guards against a sample whose
            // parent links form a loop (pids reused while the sample was taken).
            std::unordered_set<int32_t> visited{s.pid};
            std::vector<const ProcessSample*> stack;
            auto pushChildren = [&](int32_t pid) {
                if (auto it = children.find(pid); it != children.end())
                    for (const ProcessSample* c : it->second) stack.push_back(c);
            };
            pushChildren(s.pid);
            while (!stack.empty()) {
                const ProcessSample* d = stack.back();
                stack.pop_back();
                if (!visited.insert(d->pid).second) continue;
                covered.insert(d->pid);
                session.cpu += d->cpu;
                session.memory += d->memory;
                ++session.childCount;
                pushChildren(d->pid);
            }

            session.projectPath = ProcInfo::cwd(s.pid).value_or("");
            session.project =
                session.projectPath.empty() ? "" : agents::lastPathComponent(session.projectPath);
            if (auto o = statusOverride.find(s.pid); o != statusOverride.end())
                session.status = o->second;
            else
                session.status = session.cpu > 3.0 ? "Working" : "Waiting for you";
            session.account = accountOf(args.env);
            out.push_back(std::move(session));
        }
        std::stable_sort(out.begin(), out.end(), [](const AgentSession& a, const AgentSession& b) {
            return a.startTime > b.startTime;
        });
    } catch (...) {
        // Nothing raised: the sessions found so far stand.
    }
    return out;
}

}  // namespace Agents
}  // namespace velko
