#pragma once
// The helper commands' requests and replies apart from the socket: why a call got no
// usable answer, when fan and charge requests are refused before they are sent, the
// charge settings a charge-set changes, the fan request a speed stands for, and the
// texts and tables printed after.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velko/Charge.hpp"
#include "velko/RawUsage.hpp"

namespace velko::cli {

// Why a call got no usable answer, from the helper's reply to a ping: "Helper not
// running" without a reply, the helper's own error when it gave one ("Not allowed"),
// else `otherwise`.
std::string helperFailure(const std::optional<nlohmann::json>& pingReply,
                          const std::string& otherwise);

// A ping's reply: the helper's version, or the failure to show.
struct PingResult {
    std::optional<int64_t> version;
    std::string failure;
};
PingResult readPing(const std::optional<nlohmann::json>& reply);

// Reads an environment variable; nothing or null when unset.
using EnvReader = std::function<const char*(const char*)>;

// The helper trusts this program to send what its user typed. Code loaded into it
// through the dynamic linker's variables could send anything in its name, so fan and
// charge requests are refused while one of them is set (to anything but empty).
std::optional<std::string> loadedLibrariesProblem(const EnvReader& env);

// The settings a charge-set gives; the others keep the helper's values.
struct ChargeChanges {
    std::optional<bool> enabled;
    std::optional<int> limit;
    std::optional<int> sailing;
    std::optional<bool> heatProtection;
    std::optional<double> heatCelsius;
    std::optional<bool> discharge;
    std::optional<bool> topUp;
    std::optional<bool> magsafeLight;
};
ChargeConfig applyChargeChanges(ChargeConfig config, const ChargeChanges& changes);

// A fan speed the command line took (see `fanSpeedProblem`): "auto", or rpm.
struct FanRequest {
    bool automatic = false;
    double rpm = 0;
    // The mode the helper's "fan" request carries: "auto" or "manual".
    const char* mode() const { return automatic ? "auto" : "manual"; }
};
FanRequest fanRequest(const std::string& speed);
// What was done, once the helper took it.
std::string fanDoneText(int index, const FanRequest& request);

// The usage counters by pid, as JSON ({"123": {...}}) and as the table `helper usage`
// prints: a header, then one row per asked pid in the order given, "no counters" for
// a pid the helper could not read.
nlohmann::json usageJson(const std::map<int32_t, RawUsage>& counters);
std::string usageTable(const std::vector<int32_t>& pids,
                       const std::map<int32_t, RawUsage>& counters);

}  // namespace velko::cli
