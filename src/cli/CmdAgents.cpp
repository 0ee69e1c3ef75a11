// velko agents / tokens / limits: running coding-agent sessions, today's token usage
// from the agents' logs, and the subscription plan limits of Claude and Codex.

#include <iostream>
#include <string>
#include <vector>

#include "AgentsText.hpp"
#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Agents.hpp"

namespace velko::cli {
namespace {

// How long the CPU counters are watched to tell working agents from waiting ones: the
// interval of every one-shot command's rates.
constexpr double cpuInterval = oneShotRateSeconds;

static Registrar agentsReg{
    1000, [](CLI::App& root, Context& ctx) {
        auto* sub = root.add_subcommand("agents", "Running coding-agent sessions");
        sub->callback([&ctx] {
            auto sessions = Agents::sessions(Agents::sampleProcesses(cpuInterval));
            if (ctx.json) {
                printJson(sessions);
                return;
            }
            std::cout << sessionsText(sessions);
        });
    }};

static Registrar tokensReg{
    1010, [](CLI::App& root, Context& ctx) {
        auto* sub = root.add_subcommand("tokens", "Today's token usage of Claude Code and Codex");
        sub->callback([&ctx] {
            // What earlier runs today have read is kept in the user's cache, so this run
            // reads only what the logs gained since.
            const std::string cache = Agents::tokenCachePath();
            Agents::loadTokenCache(cache);
            const TokensToday today{.claude = Agents::claudeTokensToday(Agents::claudeConfigDirs()),
                                    .codex = Agents::codexTokensToday()};
            Agents::saveTokenCache(cache);
            if (ctx.json) {
                printJson(nlohmann::json(today));
                return;
            }
            const auto& [claude, codex] = today;
            if (claude.empty() && codex.total() == 0) {
                std::cout << "No token usage today\n";
                return;
            }
            for (const auto& [label, usage] : claude) std::cout << usageText(label, usage);
            if (codex.total() > 0) std::cout << usageText("Codex", codex);
        });
    }};

static Registrar limitsReg{1020, [](CLI::App& root, Context& ctx) {
                               auto* sub = root.add_subcommand(
                                   "limits", "Plan limits of Claude Code and Codex");
                               sub->callback([&ctx] {
                                   auto claude = Agents::claudeLimitsAsync();
                                   auto codex = Agents::codexLimitsAsync();
                                   std::vector<PlanLimit> limits = claude.get();
                                   for (auto& l : codex.get()) limits.push_back(std::move(l));
                                   if (ctx.json) {
                                       printJson(limits);
                                       return;
                                   }
                                   std::cout << limitsText(limits);
                               });
                           }};

}  // namespace
}  // namespace velko::cli
