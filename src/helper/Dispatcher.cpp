#include "Dispatcher.hpp"

#include <limits>

#include "velko/ProcInfo.hpp"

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

}  // namespace

json usageReply(const json& request) {
    json entries = json::array();
    if (const json* pids = integerArray(request, "pids")) {
        size_t looked = 0;
        for (const auto& item : *pids) {
            if (looked++ == maxUsagePids) break;
            const auto pid = asPid(item);
            if (!pid) continue;
            const auto usage = ProcInfo::usage(*pid);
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

Dispatcher::Dispatcher(std::set<std::string> allowedPaths, Duties duties)
    : allowedPaths_(std::move(allowedPaths)), duties_(std::move(duties)) {}

json Dispatcher::handle(const json& request, int32_t peerPid) const {
    try {
        // Access is decided by the client's executable, whatever it asks for.
        if (!allowedPaths_.count(ProcInfo::path(peerPid))) return failure("Not allowed");
        return dispatch(request);
    } catch (...) {
        // Out of memory or the like: the client still gets an answer.
        return json{{"ok", false}};
    }
}

json Dispatcher::dispatch(const json& request) const {
    const auto it = request.find("cmd");
    const std::string* cmd =
        (it != request.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
    if (!cmd) return failure("Unknown command");

    if (*cmd == "ping") return json{{"ok", true}, {"version", helperVersion}};

    // Charge duty: "charge" (copy config and state under the charge lock) and
    // "chargeSet" (decode a ChargeConfig, "Bad settings" otherwise, then update) are
    // answered here through `duties_.charge`. Without that controller they are unknown.

    if (*cmd == "usage") return usageReply(request);

    // Fan duty: "fan" (auto or set with its messages), "fanAuto" (all fans back to
    // the system) and "heartbeat" (under the fan lock) are answered here through
    // `duties_.fans`. Without that controller they are unknown.

    return failure("Unknown command");
}

}  // namespace velko::helper
