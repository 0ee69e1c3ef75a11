#pragma once
// The coding-agent commands' logic: which processes may host Claude Code, the
// configuration folders to count, one sampling of every process for the session
// finder, and the text of sessions, token usage and plan limits.

#include <string>
#include <vector>

#include "velko/Agents.hpp"
#include "velko/Models.hpp"

namespace velko::cli {

// Every process with the facts the session finder uses; CPU from two readings of the
// cumulative counters `interval` seconds apart.
std::vector<ProcessSample> sampleProcesses(double interval);

// Whether a process may be Claude Code by its program's name: its own program, or a
// script host running it ("claude", "bun", "node…", in any case). Telling them apart
// takes the arguments, read only for these.
bool mayBeClaude(const std::string& programName);

// The Claude Code configuration folders to count: the default ones, then every other
// folder named by CLAUDE_CONFIG_DIR, in our own environment or in one of this user's
// Claude Code processes, now or earlier today; each once, in that order.
std::vector<std::string> claudeConfigDirs();

// Sessions as fixed columns (pid, agent, project or "-", status, CPU, memory, children,
// account, when it started); a line saying there are none when there are none.
std::string sessionsText(const std::vector<AgentSession>& sessions);
// One provider's or model's count: the total and its parts, then one line per model.
std::string usageText(const std::string& label, const TokenUsage& usage);
// Each plan's window, share used, reset and pace; a plan that could not be read says why.
std::string limitsText(const std::vector<PlanLimit>& limits);

}  // namespace velko::cli
