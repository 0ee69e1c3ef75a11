// JSON forms and hashes of the agent records.

#include <nlohmann/json.hpp>

#include "velko/Agents.hpp"
#include "velko/Hash.hpp"
#include "velko/Json.hpp"

namespace velko {

using json::Json;

void to_json(Json& j, const AgentSession& v) {
    j = Json::object();
    j["pid"] = v.pid;
    j["agent"] = v.agent;
    j["project"] = v.project;
    j["projectPath"] = v.projectPath;
    j["status"] = v.status;
    j["startTime"] = json::instant(v.startTime);
    j["memory"] = v.memory;
    j["cpu"] = v.cpu;
    j["childCount"] = v.childCount;
    j["account"] = v.account;
}

void from_json(const Json& j, AgentSession& v) {
    AgentSession out;
    json::required(j, "pid", out.pid);
    json::required(j, "agent", out.agent);
    json::required(j, "project", out.project);
    json::required(j, "projectPath", out.projectPath);
    json::required(j, "status", out.status);
    json::required(j, "startTime", out.startTime);
    json::required(j, "memory", out.memory);
    json::required(j, "cpu", out.cpu);
    json::required(j, "childCount", out.childCount);
    json::required(j, "account", out.account);
    v = std::move(out);
}

void to_json(Json& j, const TokenUsage& v) {
    j = Json::object();
    j["input"] = v.input;
    j["output"] = v.output;
    j["cacheRead"] = v.cacheRead;
    j["cacheWrite"] = v.cacheWrite;
    j["byModel"] = Json::object();
    for (const auto& [model, n] : v.byModel) j["byModel"][model] = n;
}

void from_json(const Json& j, TokenUsage& v) {
    TokenUsage out;
    json::required(j, "input", out.input);
    json::required(j, "output", out.output);
    json::required(j, "cacheRead", out.cacheRead);
    json::required(j, "cacheWrite", out.cacheWrite);
    json::required(j, "byModel", out.byModel);
    v = std::move(out);
}

void to_json(Json& j, const PlanLimit& v) {
    j = Json::object();
    j["provider"] = v.provider;
    j["window"] = v.window;
    j["usedPercent"] = v.usedPercent;
    json::putInstant(j, "resetsAt", v.resetsAt);
    j["windowSeconds"] = v.windowSeconds;
    j["plan"] = v.plan;
    json::put(j, "error", v.error);
}

void from_json(const Json& j, PlanLimit& v) {
    PlanLimit out;
    json::required(j, "provider", out.provider);
    json::required(j, "window", out.window);
    json::required(j, "usedPercent", out.usedPercent);
    json::optional(j, "resetsAt", out.resetsAt);
    json::required(j, "windowSeconds", out.windowSeconds);
    json::required(j, "plan", out.plan);
    json::optional(j, "error", out.error);
    v = std::move(out);
}

}  // namespace velko

using velko::hashCombine;

size_t std::hash<velko::AgentSession>::operator()(const velko::AgentSession& v) const noexcept {
    size_t seed = 0;
    hashCombine(seed, v.pid);
    hashCombine(seed, v.agent);
    hashCombine(seed, v.project);
    hashCombine(seed, v.projectPath);
    hashCombine(seed, v.status);
    hashCombine(seed, v.startTime);
    hashCombine(seed, v.memory);
    hashCombine(seed, v.cpu);
    hashCombine(seed, v.childCount);
    hashCombine(seed, v.account);
    return seed;
}

size_t std::hash<velko::TokenUsage>::operator()(const velko::TokenUsage& v) const noexcept {
    size_t seed = 0;
    hashCombine(seed, v.input);
    hashCombine(seed, v.output);
    hashCombine(seed, v.cacheRead);
    hashCombine(seed, v.cacheWrite);
    for (const auto& [model, n] : v.byModel) {
        hashCombine(seed, model);
        hashCombine(seed, n);
    }
    return seed;
}

size_t std::hash<velko::PlanLimit>::operator()(const velko::PlanLimit& v) const noexcept {
    size_t seed = 0;
    hashCombine(seed, v.provider);
    hashCombine(seed, v.window);
    hashCombine(seed, v.usedPercent);
    hashCombine(seed, v.resetsAt);
    hashCombine(seed, v.windowSeconds);
    hashCombine(seed, v.plan);
    hashCombine(seed, v.error);
    return seed;
}
