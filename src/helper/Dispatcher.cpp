#include "Dispatcher.hpp"

#include <limits>

#include "ChargeControl.hpp"
#include "EnergyRequest.hpp"
#include "FanControl.hpp"
#include "NetUsageRequest.hpp"
#include "SocketOwnersRequest.hpp"
#include "velko/HelperClient.hpp"
#include "velko/RawUsage.hpp"

namespace velko::helper {

using nlohmann::json;

json failure(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

namespace {

// The pid list of a "usage" request: anything but an array of integers is empty.
const json* integerArray(const json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_array()) return nullptr;
    for (const auto& item : *it)
        if (!item.is_number_integer()) return nullptr;
    return &*it;
}

std::optional<int32_t> asPid(const json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    const auto v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(v);
}

// The fan of a "fan" request: anything but an integer is fan 0; an integer outside
// the int range is no fan at all.
int fanIndex(const json& request) {
    const auto it = request.find("index");
    if (it == request.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())
                   ? -1
                   : static_cast<int>(it->get<uint64_t>());
    const auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return -1;
    return static_cast<int>(v);
}

// The speed of a "fan" request: any number (an integer converted), else 0.
double fanSpeed(const json& request) {
    const auto it = request.find("rpm");
    return it != request.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool isAutoMode(const json& request) {
    const auto it = request.find("mode");
    return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == "auto";
}

const json ok = json{{"ok", true}};

}  // namespace

json usageReply(const json& request) {
    json entries = json::array();
    if (const json* pids = integerArray(request, "pids")) {
        size_t looked = 0;
        for (const auto& item : *pids) {
            if (looked++ == maxUsagePids) break;
            const auto pid = asPid(item);
            if (!pid) continue;
            const auto usage = processUsage(*pid);
            if (!usage) continue;
            entries.push_back(json{{"pid", *pid},
                                   {"cpu", usage->cpuNs},
                                   {"mem", usage->footprint},
                                   {"energy", usage->energyNj},
                                   {"dr", usage->diskRead},
                                   {"dw", usage->diskWrite},
                                   {"wk", usage->wakeups},
                                   {"th", usage->threads}});
        }
    }
    return json{{"ok", true}, {"usage", std::move(entries)}};
}

Dispatcher::Dispatcher(Duties duties) : duties_(std::move(duties)) {}

bool Dispatcher::changesMachine(const std::string& cmd) {
    return cmd == "fan" || cmd == "fanAuto" || cmd == "heartbeat" || cmd == "chargeSet";
}

json Dispatcher::handle(const json& request, Clearance clearance) const {
    try {
        // Access is decided by the client's executable, whatever it asks for.
        if (clearance == Clearance::none) return failure("Not allowed");
        return dispatch(request, clearance);
    } catch (...) {
        // Out of memory or the like: the client still gets an answer.
        return json{{"ok", false}};
    }
}

json Dispatcher::dispatch(const json& request, Clearance clearance) const {
    const auto it = request.find("cmd");
    const std::string* cmd =
        (it != request.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
    if (!cmd) return failure("Unknown command");
    if (changesMachine(*cmd) && clearance != Clearance::machine) return failure("Not allowed");

    if (*cmd == "ping") return json{{"ok", true}, {"version", helperVersion}};

    const auto& charge = duties_.charge;
    if (*cmd == "charge" && charge) {
        const auto [config, state] = charge->current();
        return json{{"ok", true},
                    {"config", HelperClient::encode(config).value_or(json::object())},
                    {"state", HelperClient::encode(state).value_or(json::object())}};
    }
    if (*cmd == "chargeSet" && charge) {
        const auto found = request.find("config");
        std::optional<ChargeConfig> config;
        if (found != request.end()) config = HelperClient::decode<ChargeConfig>(json(*found));
        if (!config) return failure("Bad settings");
        charge->update(*config);
        return ok;
    }

    if (*cmd == "usage") return usageReply(request);
    if (*cmd == "energy") return energyReply(request);
    if (*cmd == "socketOwners") return socketOwnersReply(request);
    if (*cmd == "netUsage") return netUsageReply(duties_.net ? *duties_.net : NetCountersStart{});

    const auto& fans = duties_.fans;
    if (*cmd == "fan" && fans) {
        if (isAutoMode(request)) {
            fans->setAuto(fanIndex(request));
            return ok;
        }
        const auto message = fans->set(fanIndex(request), fanSpeed(request));
        return message ? failure(*message) : ok;
    }
    if (*cmd == "fanAuto" && fans) {
        fans->allAuto();
        return ok;
    }
    if (*cmd == "heartbeat" && fans) {
        fans->heartbeat();
        return ok;
    }

    return failure("Unknown command");
}

}  // namespace velko::helper
