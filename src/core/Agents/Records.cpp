// JSON forms and hashes of the agent records.

#include <nlohmann/json.hpp>

#include "velko/Agents.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

using json::Json;

VELKO_RECORD(AgentSession, VELKO_KEY(pid), VELKO_KEY(agent), VELKO_KEY(project),
             VELKO_KEY(projectPath), VELKO_KEY(status), VELKO_INSTANT_KEY(startTime),
             VELKO_KEY(memory), VELKO_KEY(cpu), VELKO_KEY(childCount), VELKO_KEY(account))
VELKO_RECORD(TokenUsage, VELKO_KEY(input), VELKO_KEY(output), VELKO_KEY(cacheRead),
             VELKO_KEY(cacheWrite), VELKO_KEY(byModel))
VELKO_RECORD(TokensToday, VELKO_KEY(claude), VELKO_KEY(codex))
VELKO_RECORD(PlanLimit, VELKO_KEY(provider), VELKO_KEY(window), VELKO_KEY(usedPercent),
             VELKO_OPTIONAL_INSTANT_KEY(resetsAt), VELKO_KEY(windowSeconds), VELKO_KEY(plan),
             VELKO_OPTIONAL_KEY(error))

}  // namespace velko

VELKO_RECORD_HASH(velko::AgentSession)
VELKO_RECORD_HASH(velko::TokenUsage)
VELKO_RECORD_HASH(velko::PlanLimit)
