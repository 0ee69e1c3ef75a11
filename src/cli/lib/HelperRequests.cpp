/*
 * Turns the helper's replies into a version or a message, and typed settings into requests and the
 * text printed afterwards. readPing hands a reply without a usable version to helperFailure, which
 * picks the words to show. fanRequest's result feeds fanDoneText, while usageJson and usageTable
 * render the same counters keyed by pid. The functions share no state and send nothing themselves.
 */
#include "HelperRequests.hpp"

#include <cstdio>
#include <string>

#include "HardwareText.hpp"

namespace velko::cli {

std::string helperFailure(const std::optional<nlohmann::json>& reply,
                          const std::string& otherwise) {
    if (!reply) return "Helper not running";
    if (reply->is_object()) {
        const auto error = reply->find("error");
        // An "error" that is not a string falls through to `otherwise`, since get<std::string>
        // would throw on it.
        if (error != reply->end() && error->is_string()) return error->get<std::string>();
    }
    return otherwise;
}

PingResult readPing(const std::optional<nlohmann::json>& reply) {
    if (reply && reply->is_object()) {
        const auto version = reply->find("version");
        // A version sent as 3.0 parses as a floating-point number and so counts as no version.
        if (version != reply->end() && version->is_number_integer())
            return {version->get<int64_t>(), {}};
    }
    // It answered but would not tell (for instance "Not allowed"), or it is not there.
    return {std::nullopt, helperFailure(reply, "Helper not running")};
}

std::optional<std::string> loadedLibrariesProblem(const EnvReader& env) {
    for (const char* variable : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
        const char* value = env(variable);
        if (value && *value)
            return std::string("Refusing to change fans or charging with ") + variable + " set";
    }
    return std::nullopt;
}

ChargeConfig applyChargeChanges(ChargeConfig config, const ChargeChanges& c) {
    // These tests ask whether a setting was given, not whether it is true: an explicit false still
    // replaces the helper's true.
    if (c.enabled) config.enabled = *c.enabled;
    if (c.limit) config.limit = *c.limit;
    if (c.sailing) config.sailing = *c.sailing;
    if (c.heatProtection) config.heatProtection = *c.heatProtection;
    if (c.heatCelsius) config.heatCelsius = *c.heatCelsius;
    if (c.discharge) config.discharge = *c.discharge;
    if (c.topUp) config.topUp = *c.topUp;
    if (c.magsafeLight) config.magsafeLight = *c.magsafeLight;
    return config;
}

FanRequest fanRequest(const std::string& speed) {
    if (speed == "auto") return {true, 0};
    // std::stod throws when the text does not start with a number, so the speed must have been
    // checked before.
    return {false, std::stod(speed)};
}

std::string fanDoneText(int index, const FanRequest& request) {
    if (request.automatic) return "Fan " + std::to_string(index) + " back to automatic control";
    return "Fan " + std::to_string(index) + " set to " + shortNumber(request.rpm) +
           " rpm (within the fan's limits)";
}

nlohmann::json usageJson(const std::map<int32_t, RawUsage>& counters) {
    // Starting from an object makes an empty map print as {} rather than null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [pid, u] : counters) out[std::to_string(pid)] = u;
    return out;
}

std::string usageTable(const std::vector<int32_t>& pids,
                       const std::map<int32_t, RawUsage>& counters) {
    std::string out;
    // Column widths are minimums, so long values widen a row: with 20-digit counters it reaches
    // 150 characters, which still fits.
    char line[256];
    std::snprintf(line, sizeof line, "%8s %14s %14s %14s %14s %14s %10s %7s\n", "PID", "CPU ns",
                  "Memory", "Energy nJ", "Disk read", "Disk written", "Wake-ups", "Threads");
    out += line;
    // Walking the asked pids keeps repeated ones and leaves out counters nobody asked for.
    for (const int32_t pid : pids) {
        const auto it = counters.find(pid);
        if (it == counters.end()) {
            std::snprintf(line, sizeof line, "%8d %s\n", pid, "no counters");
            out += line;
            continue;
        }
        const auto& u = it->second;
        std::snprintf(line, sizeof line, "%8d %14llu %14llu %14llu %14llu %14llu %10llu %7d\n", pid,
                      static_cast<unsigned long long>(u.cpuNs),
                      static_cast<unsigned long long>(u.footprint),
                      static_cast<unsigned long long>(u.energyNj),
                      static_cast<unsigned long long>(u.diskRead),
                      static_cast<unsigned long long>(u.diskWrite),
                      static_cast<unsigned long long>(u.wakeups), u.threads);
        out += line;
    }
    return out;
}

}  // namespace velko::cli
