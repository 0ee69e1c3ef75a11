/*
 * Sends JSON commands to a helper process over a socket and turns the replies into plain values.
 * Each call builds a request with a "cmd" field, passes it to ask with its own timeout, and treats
 * a missing reply as "not running", an empty map or nullopt. Replies are checked field by field,
 * so a missing or mistyped field gives a zero, a skipped entry or an empty result. Commands that
 * change something return an error text, with nullopt meaning success. The parse functions are
 * split from the calls that send, so they can be run on a JSON value from elsewhere. The one piece
 * of shared state is a socket path behind a mutex.
 */
#include "velko/HelperClient.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace velko::HelperClient {
namespace {

using nlohmann::json;

// One exchange with the helper; a reply larger than any the helper sends is refused
// before it is parsed.
std::optional<json> ask(const std::string& socket, const json& request, double timeout) {
    return IPC::request(socket, request, timeout, IPC::maxReplyBytes);
}

// A reply that is not an object has no keys, so find gives end() and the answer is false. "ok": 1
// and "ok": "true" count as failure too, since a real boolean is required.
bool okIsTrue(const json& reply) {
    auto it = reply.find("ok");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// An unsigned counter from a number of any kind; 0 when absent or not a number.
uint64_t counter(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        return v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    double d = it->get<double>();
    // Written as a negated comparison so that NaN, which compares false with everything, ends up
    // at 0 together with the negatives.
    if (!(d > 0)) return 0;
    // As a double this literal rounds to 2^64, the first value that does not fit. Casting it or
    // anything larger would be undefined, so it is held at the maximum; smaller values are
    // truncated, 12.9 to 12.
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

// Out-of-range numbers are refused, not clamped as in counter: a clamped pid would name a
// different process.
std::optional<int32_t> int32Of(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are tested in their own type first. Read as int64_t, 2^64 - 1 would turn
    // into -1 and pass the range check below.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(v);
}

}  // namespace

// Walks arrays and the values of objects recursively and stops at the first NaN or infinity.
// Integers, strings, booleans and null cannot hold one, so they fall through to false.
bool hasNonFinite(const json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (hasNonFinite(item)) return true;
    return false;
}

// Succeeds for whatever kind of file is at the path, following symbolic links. It is also false
// when stat fails for another reason, such as a directory that may not be searched.
bool isInstalled(const std::string& installPath) {
    struct stat st {};
    return ::stat(installPath.c_str(), &st) == 0;
}

bool isRunning(const std::string& socket) {
    auto reply = ask(socket, {{"cmd", "ping"}}, 1);
    return reply && okIsTrue(*reply);
}

// Unlike isRunning, this does not look at "ok": a ping reply with a usable "version" is enough.
std::optional<int64_t> version(const std::string& socket) {
    auto reply = ask(socket, {{"cmd", "ping"}}, 1);
    if (!reply) return std::nullopt;
    auto it = reply->find("version");
    if (it == reply->end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned version above the int64_t maximum would come out negative, so it is treated as
    // absent.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return it->get<int64_t>();
}

std::optional<std::pair<ChargeConfig, ChargeState>> charge(const std::string& socket) {
    auto reply = ask(socket, {{"cmd", "charge"}}, 2);
    if (!reply || !okIsTrue(*reply)) return std::nullopt;
    auto config = reply->find("config");
    auto state = reply->find("state");
    if (config == reply->end() || state == reply->end()) return std::nullopt;
    auto c = decode<ChargeConfig>(*config);
    auto s = decode<ChargeState>(*state);
    // Both halves must decode; a config without its state is not handed out.
    if (!c || !s) return std::nullopt;
    return std::make_pair(*c, *s);
}

// Turns a reply into the error text shared by the commands here: no reply means the helper is not
// running, "ok": true means success, and otherwise the helper's own "error" string is used if
// there is one.
std::optional<std::string> resultMessage(const std::optional<json>& reply) {
    if (!reply) return "Helper not running";
    if (okIsTrue(*reply)) return std::nullopt;
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return error->get<std::string>();
    return "Failed";
}

std::optional<std::string> setCharge(const ChargeConfig& config, const std::string& socket) {
    auto encoded = encode(config);
    if (!encoded) return "Couldn't encode settings";
    return resultMessage(ask(socket, {{"cmd", "chargeSet"}, {"config", *encoded}}, 3));
}

std::optional<std::string> setFan(int index, const std::string& mode, double rpm,
                                  const std::string& socket) {
    json request = {{"cmd", "fan"}, {"index", index}, {"mode", mode}, {"rpm", rpm}};
    // A non-finite speed has no JSON form; send 0, which the helper raises to the minimum.
    if (!std::isfinite(rpm)) request["rpm"] = 0.0;
    // The helper may retry the switch to manual mode for 4.75 s before it answers: the
    // wait covers that, so a refusal (or a late success) is not taken for a missing helper.
    return resultMessage(ask(socket, request, fanTimeout));
}

// Same request as fanAuto, with the resulting message dropped, so a caller that needs to know
// about a failure should use fanAuto.
void allAuto(const std::string& socket) { fanAuto(socket); }

std::optional<std::string> fanAuto(const std::string& socket) {
    return resultMessage(ask(socket, {{"cmd", "fanAuto"}}, 3));
}

// Two levels of strictness apply: one entry that is not an object empties the whole result, while
// an object without a valid pid is just skipped. Missing counters read as 0, and a repeated pid
// keeps its last entry.
std::map<int32_t, RawUsage> parseUsage(const json& reply) {
    std::map<int32_t, RawUsage> out;
    if (!reply.is_object()) return out;
    auto list = reply.find("usage");
    if (list == reply.end() || !list->is_array()) return out;
    // A list holding anything but objects is a reply of another shape.
    for (const auto& entry : *list)
        if (!entry.is_object()) return out;
    for (const auto& entry : *list) {
        auto pid = int32Of(entry, "pid");
        if (!pid) continue;
        RawUsage u{counter(entry, "cpu"),
                   counter(entry, "mem"),
                   counter(entry, "energy"),
                   counter(entry, "dr"),
                   counter(entry, "dw"),
                   counter(entry, "wk"),
                   int32Of(entry, "th").value_or(0)};
        out[*pid] = u;
    }
    return out;
}

std::map<int32_t, RawUsage> usage(const std::vector<int32_t>& pids, const std::string& socket) {
    json list = json::array();
    for (int32_t pid : pids) list.push_back(static_cast<int64_t>(pid));
    auto reply = ask(socket, {{"cmd", "usage"}, {"pids", list}}, 2);
    if (!reply) return {};
    return parseUsage(*reply);
}

namespace {
// Guards readerSocketPath, since a string being replaced by one thread must not be read by
// another.
std::mutex readerSocketLock;
std::string readerSocketPath = IPC::helperSocket;
}  // namespace

void setReaderSocket(std::string socket) {
    std::lock_guard guard(readerSocketLock);
    readerSocketPath = std::move(socket);
}

// Returns a copy, so the caller holds nothing that a later setReaderSocket could change.
std::string readerSocket() {
    std::lock_guard guard(readerSocketLock);
    return readerSocketPath;
}

std::map<std::string, uint64_t> parseEnergy(const json& reply) {
    std::map<std::string, uint64_t> out;
    if (!reply.is_object()) return out;
    auto counters = reply.find("counters");
    if (counters == reply.end() || !counters->is_object()) return out;
    // The JSON parser stores non-negative whole numbers as unsigned, so negative, fractional and
    // non-numeric values leave their zone out of the map instead of showing up as 0.
    for (const auto& [zone, value] : counters->items())
        if (value.is_number_unsigned()) out[zone] = value.get<uint64_t>();
    return out;
}

std::map<std::string, uint64_t> energyCounters(const std::vector<std::string>& zones,
                                               const std::string& socket) {
    // With nothing to ask about, the helper is not contacted at all.
    if (zones.empty()) return {};
    auto reply = ask(socket, {{"cmd", "energy"}, {"zones", zones}}, 1);
    if (!reply) return {};
    return parseEnergy(*reply);
}

std::map<uint64_t, std::pair<int32_t, std::string>> parseSocketOwners(const json& reply) {
    std::map<uint64_t, std::pair<int32_t, std::string>> out;
    if (!reply.is_object()) return out;
    auto owners = reply.find("owners");
    if (owners == reply.end() || !owners->is_array()) return out;
    for (const auto& o : *owners) {
        if (!o.is_object()) continue;
        auto inode = o.find("inode");
        auto pid = int32Of(o, "pid");
        auto name = o.find("name");
        // An owner needs all three fields. An incomplete one is skipped on its own, without
        // discarding the rest of the list as parseUsage does.
        if (inode == o.end() || !inode->is_number_unsigned() || !pid || name == o.end() ||
            !name->is_string())
            continue;
        out[inode->get<uint64_t>()] = {*pid, name->get<std::string>()};
    }
    return out;
}

std::map<uint64_t, std::pair<int32_t, std::string>> socketOwners(
    const std::vector<uint64_t>& inodes, const std::string& socket) {
    if (inodes.empty()) return {};
    auto reply = ask(socket, {{"cmd", "socketOwners"}, {"inodes", inodes}}, 3);
    if (!reply) return {};
    return parseSocketOwners(*reply);
}

// nullopt means the reply was unusable, which differs from a valid reply with no processes.
// "cgroups" is optional: if it is missing or not an array, the process figures are still returned.
std::optional<NetUsage> parseNetUsage(const json& reply) {
    if (!reply.is_object() || !okIsTrue(reply)) return std::nullopt;
    auto processes = reply.find("processes");
    if (processes == reply.end() || !processes->is_array()) return std::nullopt;
    NetUsage usage;
    for (const auto& p : *processes) {
        if (!p.is_object()) continue;
        auto pid = int32Of(p, "pid");
        if (!pid) continue;
        usage.processes[*pid] = {counter(p, "received"), counter(p, "sent")};
    }
    auto cgroups = reply.find("cgroups");
    if (cgroups != reply.end() && cgroups->is_array())
        for (const auto& c : *cgroups) {
            if (!c.is_object()) continue;
            auto id = c.find("id");
            // A signed id is accepted if it is not negative; without that check, -1 would become a
            // huge unsigned id.
            if (id == c.end() || !id->is_number_integer() ||
                (!id->is_number_unsigned() && id->get<int64_t>() < 0))
                continue;
            auto path = c.find("path");
            usage.cgroups.push_back(
                {id->get<uint64_t>(),
                 path != c.end() && path->is_string() ? path->get<std::string>() : "",
                 {counter(c, "received"), counter(c, "sent")}});
        }
    return usage;
}

std::optional<NetUsage> netUsage(const std::string& socket) {
    auto reply = ask(socket, {{"cmd", "netUsage"}}, 2);
    if (!reply) return std::nullopt;
    return parseNetUsage(*reply);
}

}  // namespace velko::HelperClient
