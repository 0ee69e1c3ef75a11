// Subscription plan limits from the providers' usage services, and the texts that
// tell the user how they are pacing against each window.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Agents/AgentsInternal.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/Format.hpp"

namespace velko {
namespace {

using nlohmann::json;

struct WindowRow {
    const char* key;
    const char* label;
    double seconds;
};

constexpr WindowRow claudeWindows[] = {
    {"five_hour", "5-hour session", 18000},
    {"seven_day", "this week", 604800},
    {"seven_day_opus", "this week (Opus)", 604800},
};

constexpr WindowRow codexWindows[] = {
    {"primary_window", "5-hour session", 18000},
    {"secondary_window", "this week", 604800},
};

PlanLimit errorEntry(const char* provider, std::string plan, const char* text) {
    PlanLimit e;
    e.provider = provider;
    e.plan = std::move(plan);
    e.error = text;
    return e;
}

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> numberMember(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::string replaceAll(std::string text, const std::string& what) {
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
        text.erase(pos, what.size());
    return text;
}

agents::Headers claudeHeaders(const std::string& token) {
    return {{"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}};
}

std::string settingOr(const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

}  // namespace

std::string PlanLimit::resetText(Instant now) const {
    if (!resetsAt) return "";
    return "Resets in " + Fmt::duration(*resetsAt - now);
}
std::string PlanLimit::resetText() const { return resetText(platform::system().clock->now()); }

std::string PlanLimit::pace(Instant now) const {
    if (!resetsAt || !(windowSeconds > 0)) return "";
    const double until = *resetsAt - now;
    const double elapsed = std::max(windowSeconds - until, 1.0);
    const double expected = elapsed / windowSeconds * 100;
    if (usedPercent <= expected) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "On pace \u00b7 %.0f%% to spare", expected - usedPercent);
        return buf;
    }
    const double rate = std::max(usedPercent / elapsed, 0.000000001);
    const double runout = (100 - usedPercent) / rate;
    if (runout >= until) return "Ahead of pace";
    return "Runs out in " + Fmt::duration(runout) + " at this rate";
}
std::string PlanLimit::pace() const { return pace(platform::system().clock->now()); }

namespace Agents {

std::vector<PlanLimit> claudeLimits(const LimitsSettings& settings) {
    try {
        const std::string home = agents::homeOr(settings.home);
        const std::string credentials =
            settingOr(settings.claudeCredentialsFile, home + "/.claude/.credentials.json");
        auto fetch = [&](const char* path, const std::string& token) {
            return agents::fetchJsonObject(settings.claudeBaseUrl + path, claudeHeaders(token),
                                           settings.timeoutSeconds, settings.allowLoopbackHttp);
        };

        auto first = agents::claudeToken(false, credentials);
        if (!first) return {errorEntry("Claude", "", "Not signed in to Claude Code")};

        std::string plan = first->plan;
        if (auto profile = fetch("/api/oauth/profile", first->token)) {
            if (const json* org = member(*profile, "organization"))
                if (auto type = textMember(*org, "organization_type"))
                    plan = agents::capitalized(replaceAll(*type, "claude_"));
        }

        auto usage = fetch("/api/oauth/usage", first->token);
        if (!usage) {
            // The token may have been refreshed by the client since it was cached.
            auto renewed = agents::claudeToken(true, credentials);
            if (renewed && renewed->token != first->token)
                usage = fetch("/api/oauth/usage", renewed->token);
            if (!usage) return {errorEntry("Claude", plan, "Couldn't reach Anthropic")};
        }

        std::vector<PlanLimit> out;
        for (const WindowRow& row : claudeWindows) {
            const json* window = member(*usage, row.key);
            if (!window || !window->is_object()) continue;
            auto used = numberMember(*window, "utilization");
            if (!used) continue;
            PlanLimit limit;
            limit.provider = "Claude";
            limit.window = row.label;
            limit.windowSeconds = row.seconds;
            limit.usedPercent = *used;
            limit.plan = plan;
            if (auto reset = textMember(*window, "resets_at")) {
                limit.resetsAt = agents::parseInternetDate(*reset, true);
                if (!limit.resetsAt) limit.resetsAt = agents::parseInternetDate(*reset, false);
            }
            out.push_back(std::move(limit));
        }
        return out;
    } catch (...) {
        return {};
    }
}

std::vector<PlanLimit> codexLimits(const LimitsSettings& settings) {
    try {
        const std::string path = agents::homeOr(settings.home) + "/.codex/auth.json";
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        std::ostringstream text;
        text << in.rdbuf();
        const json auth = json::parse(text.str(), nullptr, false);
        const json* tokens = member(auth, "tokens");
        if (!tokens || !tokens->is_object()) return {};
        auto token = textMember(*tokens, "access_token");
        if (!token) return {};

        agents::Headers headers{{"Authorization", "Bearer " + *token}, {"User-Agent", "codex-cli"}};
        if (auto account = textMember(*tokens, "account_id"))
            headers.emplace_back("ChatGPT-Account-Id", *account);
        auto usage =
            agents::fetchJsonObject(settings.codexBaseUrl + "/backend-api/wham/usage", headers,
                                    settings.timeoutSeconds, settings.allowLoopbackHttp);
        if (!usage) return {errorEntry("Codex", "", "Couldn't reach OpenAI")};

        const std::string plan = agents::capitalized(textMember(*usage, "plan_type").value_or(""));
        const json* rate = member(*usage, "rate_limit");
        if (!rate || !rate->is_object()) return {};
        const Instant now = platform::system().clock->now();
        std::vector<PlanLimit> out;
        for (const WindowRow& row : codexWindows) {
            const json* window = member(*rate, row.key);
            if (!window || !window->is_object()) continue;
            PlanLimit limit;
            limit.provider = "Codex";
            limit.window = row.label;
            limit.plan = plan;
            limit.usedPercent = numberMember(*window, "used_percent").value_or(0);
            limit.windowSeconds = row.seconds;
            if (auto secs = numberMember(*window, "limit_window_seconds");
                secs && *secs == std::floor(*secs))
                limit.windowSeconds = *secs;
            if (auto at = numberMember(*window, "reset_at"))
                limit.resetsAt = *at;
            else if (auto after = numberMember(*window, "reset_after_seconds"))
                limit.resetsAt = now + *after;
            out.push_back(std::move(limit));
        }
        return out;
    } catch (...) {
        return {};
    }
}

std::future<std::vector<PlanLimit>> claudeLimitsAsync(LimitsSettings settings) {
    return std::async(std::launch::async, [s = std::move(settings)] { return claudeLimits(s); });
}

std::future<std::vector<PlanLimit>> codexLimitsAsync(LimitsSettings settings) {
    return std::async(std::launch::async, [s = std::move(settings)] { return codexLimits(s); });
}

}  // namespace Agents
}  // namespace velko
