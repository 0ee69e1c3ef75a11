#pragma once
// The app side of the helper protocol: one blocking call per request, each on its
// own connection. A missing or unresponsive helper shows as each call's not-running
// result, never as an exception.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velko/Charge.hpp"
#include "velko/IPC.hpp"
#include "velko/Json.hpp"
#include "velko/RawUsage.hpp"

namespace velko::HelperClient {

// Every call takes the socket path; the default is the helper's own.
bool isInstalled(const std::string& installPath = IPC::helperInstallPath);
bool isRunning(const std::string& socket = IPC::helperSocket);
std::optional<int64_t> version(const std::string& socket = IPC::helperSocket);
std::optional<std::pair<ChargeConfig, ChargeState>> charge(
    const std::string& socket = IPC::helperSocket);
// Nothing means success; otherwise the message to show.
std::optional<std::string> setCharge(const ChargeConfig& config,
                                     const std::string& socket = IPC::helperSocket);
// Seconds a "fan" request may take: longer than the helper's mode-switch retries.
inline constexpr double fanTimeout = 8;
std::optional<std::string> setFan(int index, const std::string& mode, double rpm,
                                  const std::string& socket = IPC::helperSocket);
void allAuto(const std::string& socket = IPC::helperSocket);
// The same request, with the helper's verdict: nothing when it was carried out, else why
// not ("Helper not running", "Not allowed", …).
std::optional<std::string> fanAuto(const std::string& socket = IPC::helperSocket);
// Counters of the processes the helper could read; the rest are absent.
std::map<int32_t, RawUsage> usage(const std::vector<int32_t>& pids,
                                  const std::string& socket = IPC::helperSocket);

// The socket the readers ask when the machine's own files are closed to this process
// (energy counters, the owners of listening sockets): the helper's own unless the
// program was told another at start-up.
void setReaderSocket(std::string socket);
std::string readerSocket();

// Energy counters of powercap zones ("intel-rapl:0"), in microjoules, read by the helper;
// a zone it could not read is absent, and no helper gives an empty map.
std::map<std::string, uint64_t> energyCounters(const std::vector<std::string>& zones,
                                               const std::string& socket = readerSocket());
// The "energy" reply read tolerantly: counters that are not unsigned integers are left out.
std::map<std::string, uint64_t> parseEnergy(const nlohmann::json& reply);

// The holders (pid, process name) of sockets by inode, found by the helper, which may read
// every process's descriptors; sockets it could not place are absent.
std::map<uint64_t, std::pair<int32_t, std::string>> socketOwners(
    const std::vector<uint64_t>& inodes, const std::string& socket = readerSocket());
std::map<uint64_t, std::pair<int32_t, std::string>> parseSocketOwners(const nlohmann::json& reply);

// Bytes sent and received over the network (IPv4 and IPv6, every protocol), counted in
// the kernel by the helper's BPF program since each process started (or since the helper
// started, for processes already running then).
struct NetBytes {
    uint64_t received = 0;
    uint64_t sent = 0;
    bool operator==(const NetBytes&) const = default;
};
struct CgroupNetBytes {
    uint64_t id = 0;   // the cgroup v2 id
    std::string path;  // below the cgroup v2 mount, "/" for the root; empty when unknown
    NetBytes bytes;
    bool operator==(const CgroupNetBytes&) const = default;
};
struct NetUsage {
    std::map<int32_t, NetBytes> processes;  // by pid
    std::vector<CgroupNetBytes> cgroups;
    bool operator==(const NetUsage&) const = default;
};
// The helper's network counters; nothing when it is not running, refuses this client, or
// has no counters (not root, a kernel without BPF support).
std::optional<NetUsage> netUsage(const std::string& socket = readerSocket());
// A "netUsage" reply read tolerantly: nothing unless "ok" is true and "processes" is a list;
// entries without an integer 32-bit "pid" (or unsigned "id") are skipped, counters that are
// absent or not numbers read as 0.
std::optional<NetUsage> parseNetUsage(const nlohmann::json& reply);

// The usage reply read tolerantly: entries without an integer 32-bit "pid" are
// skipped, counters that are absent or not numbers read as 0.
std::map<int32_t, RawUsage> parseUsage(const nlohmann::json& reply);
// The mapping of a "chargeSet" or "fan" reply (nothing on success).
std::optional<std::string> resultMessage(const std::optional<nlohmann::json>& reply);

// Whether `value` holds a number that JSON text cannot carry (NaN or an infinity,
// which would be written as null).
bool hasNonFinite(const nlohmann::json& value);

// A record's JSON object as a generic value, and back (all keys required).
template <typename T>
std::optional<nlohmann::json> encode(const T& value) noexcept {
    try {
        const nlohmann::json object(value);
        if (hasNonFinite(object)) return std::nullopt;
        return nlohmann::json::parse(object.dump());
    } catch (...) {
        return std::nullopt;
    }
}

template <typename T>
std::optional<T> decode(const std::optional<nlohmann::json>& from) noexcept {
    if (!from) return std::nullopt;
    try {
        return json::decode<T>(nlohmann::json::parse(from->dump()));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velko::HelperClient
