/*
 * Turns sessions, token counts and plan limits into terminal text. The functions format what they
 * are given and return it, each row ending in a line break; printing is left to the caller.
 * `padded` makes the columns by filling with blanks on the right.
 */
#include "AgentsText.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "velko/Format.hpp"

namespace velko::cli {

namespace {

// Text as wide as the column or wider comes back whole, so a long value pushes the rest of its row
// to the right.
std::string padded(std::string text, size_t width) {
    // Widths count bytes; the texts here are ASCII apart from the odd project name.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string sessionsText(const std::vector<AgentSession>& sessions) {
    if (sessions.empty()) return "No coding agents running\n";
    std::ostringstream out;
    // These widths must match those of the rows below, or the headings drift from their columns;
    // the last column needs none.
    out << padded("PID", 8) << padded("AGENT", 20) << padded("PROJECT", 22) << padded("STATUS", 17)
        << padded("CPU", 8) << padded("MEMORY", 10) << padded("CHILDREN", 10)
        << padded("ACCOUNT", 16) << "STARTED\n";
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
    out << label << ": " << Fmt::number(u.total()) << " tokens (input " << Fmt::number(u.input)
        << ", output " << Fmt::number(u.output) << ", cache read " << Fmt::number(u.cacheRead)
        << ", cache write " << Fmt::number(u.cacheWrite) << ")\n";
    for (const auto& [model, n] : u.byModel)
        out << "  " << padded(model, 32) << Fmt::number(n) << '\n';
    return out.str();
}

std::string limitsText(const std::vector<PlanLimit>& limits) {
    if (limits.empty()) return "No plan limits (not signed in to Claude Code or Codex)\n";
    std::ostringstream out;
    for (const auto& l : limits) {
        std::string who = l.provider + (l.plan.empty() ? "" : " " + l.plan);
        // A plan with an error shows only that reason, and its window, share, reset and pace are
        // skipped.
        if (l.error) {
            out << who << ": " << *l.error << '\n';
            continue;
        }
        char used[32];
        // A share of 42.4 becomes "42% used", 8 characters, which `padded` then fills to 11.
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
