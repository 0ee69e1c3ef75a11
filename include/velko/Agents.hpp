#pragma once
// Coding agents (Claude Code, Codex, Gemini CLI, GitHub Copilot CLI and others): the
// sessions running now, today's token usage read from the agents' own logs, and the
// subscription plan limits reported by the providers' usage services.

#include <cstdint>
#include <future>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Record.hpp"

namespace velko {

struct ProcessSample;

// One running agent session; identified by `pid`.
struct AgentSession {
    int32_t pid = 0;            // the session's root agent process
    std::string agent{};        // display name, e.g. "Claude Code"
    std::string project{};      // last component of projectPath ("" when unknown)
    std::string projectPath{};  // working directory of the root, "" when unreadable
    std::string status{};       // "Working", "Waiting for you" or the caller's text
    Instant startTime = 0;      // start of the root process
    uint64_t memory = 0;        // bytes, root plus all descendants
    double cpu = 0;             // percent, root plus all descendants
    int64_t childCount = 0;     // number of descendants
    std::string account{};      // configuration folder name, or "Default"

    bool operator==(const AgentSession&) const = default;
};

// Tokens counted over one day.
struct TokenUsage {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cacheRead = 0;
    int64_t cacheWrite = 0;
    // Per model: input + output + cacheRead + cacheWrite of its messages.
    std::map<std::string, int64_t> byModel{};

    int64_t total() const { return input + output + cacheRead + cacheWrite; }

    bool operator==(const TokenUsage&) const = default;
};

// One window of one provider's plan, or an error entry (`error` set, `window` empty).
struct PlanLimit {
    std::string provider{};              // "Claude" or "Codex"
    std::string window{};                // e.g. "5-hour session"
    double usedPercent = 0;              // 0 to 100, as the provider reports it
    std::optional<Instant> resetsAt{};   // when the window resets
    double windowSeconds = 0;            // length of the window
    std::string plan{};                  // e.g. "Max", "Pro"; may be empty
    std::optional<std::string> error{};  // only in an error entry

    // `provider` followed directly by `window`.
    std::string id() const { return provider + window; }
    // "Resets in " + the time left; "" without a reset time.
    std::string resetText(Instant now) const;
    std::string resetText() const;
    // How the use compares with an even pace over the window; "" when unknown.
    std::string pace(Instant now) const;
    std::string pace() const;

    bool operator==(const PlanLimit&) const = default;
};

// Today's tokens of both agents: Claude Code's per configuration folder (see
// `claudeTokensToday`) and Codex's (see `codexTokensToday`).
struct TokensToday {
    std::map<std::string, TokenUsage> claude{};
    TokenUsage codex{};

    bool operator==(const TokensToday&) const = default;
};

VELKO_JSON(AgentSession);
VELKO_JSON(TokenUsage);
VELKO_JSON(TokensToday);
VELKO_JSON(PlanLimit);

// Where the plan limits are asked for and where the credentials are read from.
// The defaults are the providers' real services and the current user's files.
struct LimitsSettings {
    // Scheme and host of the Claude provider's API ("/api/oauth/..." is appended).
    std::string claudeBaseUrl = "https://api.anthropic.com";
    // Scheme and host of the ChatGPT backend ("/backend-api/wham/usage" is appended).
    std::string codexBaseUrl = "https://chatgpt.com";
    // The user's home folder; "" means the current user's.
    std::string home{};
    // Where the Claude Code client keeps its sign-in when there is no keychain item;
    // "" means home + "/.claude/.credentials.json".
    std::string claudeCredentialsFile{};
    // Time-out of each request.
    double timeoutSeconds = 15;
    // Credentials travel only over HTTPS; this admits plain HTTP to the loopback
    // interface (127.0.0.1, ::1, localhost), for a local test server.
    bool allowLoopbackHttp = false;
};

namespace Agents {

// The agent's display name, or nothing when the process is not a coding agent.
// `args` is the process's argument list (the program first).
std::optional<std::string> agentName(const ProcessSample& sample,
                                     const std::vector<std::string>& args);

// The agent sessions of the current user among `processes`, newest first.
// `statusOverride` maps a root pid to a status text that replaces the CPU rule.
std::vector<AgentSession> sessions(const std::vector<ProcessSample>& processes,
                                   const std::map<int32_t, std::string>& statusOverride = {});

// Today's tokens per Claude Code configuration folder: "Claude" for home +
// "/.claude", "Claude (<folder name>)" for others; folders with no tokens are left
// out. Each reply counts once per folder and day (by message and request id, with its
// line of most output), however many lines and transcripts repeat it. Reads only what
// the transcripts gained since the previous call today.
// `home` "" means the current user's home folder.
std::map<std::string, TokenUsage> claudeTokensToday(const std::vector<std::string>& configDirs,
                                                    const std::string& home = "");

// The Claude Code configuration folders counted today so far, by this process or by
// the runs whose saved state it took (see `loadTokenCache`), in no particular order.
std::vector<std::string> claudeFoldersToday();
// Whether the user's processes are due another look for the configuration folders they
// name: not yet looked at today, or last more than `every` seconds ago.
bool claudeProcessLookDue(double every);
// Records that the processes were looked at now (kept with the saved state).
void claudeProcessesLookedAt();

// The Claude Code configuration folders to count by default: home + "/.claude".
std::vector<std::string> defaultClaudeConfigDirs(const std::string& home = "");

// Whether a process may be Claude Code by its program's name: its own program, or a
// script host running it ("claude", "bun", "node…", in any case). Telling them apart
// takes the arguments, read only for these.
bool mayBeClaude(const std::string& programName);

// The Claude Code configuration folders to count: the default one, then every other
// folder named by CLAUDE_CONFIG_DIR, in our own environment or in one of the current
// user's Claude Code processes, now or earlier today (the processes are looked at
// again at most once a minute).
std::vector<std::string> claudeConfigDirs();

// Every live process with the facts `sessions` uses; CPU from two readings of the
// cumulative counters `interval` seconds apart (the call sleeps that long).
std::vector<ProcessSample> sampleProcesses(double interval);

// Today's tokens of the Codex sessions under home + "/.codex/sessions": the growth
// today of every session log written to today, including sessions begun on one of
// the previous seven days. `input` is the uncached part of the input.
TokenUsage codexTokensToday(const std::string& home = "");

// Where a one-shot process keeps what the token counters have read today:
// $XDG_CACHE_HOME/velko/tokens.cache, else home + "/.cache/velko/tokens.cache".
std::string tokenCachePath(const std::string& home = "");
// Takes the read state saved at `path` when it is the user's own file, intact, of this
// format and of today, replacing this process's; the next counts then read only what
// the logs gained since. False, and nothing changed, otherwise.
bool loadTokenCache(const std::string& path);
// Saves this process's read state to `path` (a new file renamed over the old one, in
// a folder created private to the user); does nothing when nothing changed since the
// last load or save. False when it could not be written.
bool saveTokenCache(const std::string& path);

// The Claude plan's windows, or one error entry. Blocks while the provider answers
// (at most about three time-outs); safe to call from several threads.
std::vector<PlanLimit> claudeLimits(const LimitsSettings& settings = {});
// The Codex plan's windows, an error entry, or nothing without Codex credentials.
std::vector<PlanLimit> codexLimits(const LimitsSettings& settings = {});

// The same, run on their own thread.
std::future<std::vector<PlanLimit>> claudeLimitsAsync(LimitsSettings settings = {});
std::future<std::vector<PlanLimit>> codexLimitsAsync(LimitsSettings settings = {});

}  // namespace Agents
}  // namespace velko

VELKO_HASH(velko::AgentSession);
VELKO_HASH(velko::TokenUsage);
VELKO_HASH(velko::PlanLimit);
