#pragma once
// The coding-agent commands' text: sessions, token usage and plan limits. Which
// processes host agents, and the folders they name, the library's Agents answers.

#include <string>
#include <vector>

#include "velko/Agents.hpp"
#include "velko/Models.hpp"

namespace velko::cli {

// Sessions as fixed columns (pid, agent, project or "-", status, CPU, memory, children,
// account, when it started); a line saying there are none when there are none.
std::string sessionsText(const std::vector<AgentSession>& sessions);
// One provider's or model's count: the total and its parts, then one line per model.
std::string usageText(const std::string& label, const TokenUsage& usage);
// Each plan's window, share used, reset and pace; a plan that could not be read says why.
std::string limitsText(const std::vector<PlanLimit>& limits);

}  // namespace velko::cli
