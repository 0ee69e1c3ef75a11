#pragma once
// Answers about one snapshot as JSON-ready values: status, top apps, filtered search,
// what keeps the machine awake, and quitting an app safely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velko/Filter.hpp"
#include "velko/Json.hpp"
#include "velko/Models.hpp"

namespace velko::Queries {

using Map = nlohmann::json;

struct QuitVerdict {
    bool ok = false;
    std::string verdict;
    std::optional<AppGroup> app;
};

// x × 10 rounded half away from zero, over 10.
double round1(double x);

Map status(const Snapshot& snapshot);
Map appRow(const AppGroup& group);
std::vector<Map> top(const Snapshot& snapshot, Metric metric, int64_t limit);
std::vector<Map> find(const Snapshot& snapshot, std::string_view query, const PortsMap& ports);
// The listening ports of `processes`, per pid, each port once: what `find` takes.
PortsMap listeningPorts(const std::vector<ProcessSample>& processes);

// What keeps the machine awake, as the platform's tool tells it; when the tool could
// not be asked, `available` is false and `reason` says why (then `entries` is empty
// because nothing is known, not because nothing holds the machine).
struct AwakeReport {
    bool available = true;
    std::string reason;
    std::vector<Map> entries;
};
AwakeReport awakeReport();
// The entries of `awakeReport`, whatever its verdict.
std::vector<Map> awake();
// The assertion lines of power-management assertion output.
std::vector<Map> parseAssertions(std::string_view output);
// Every inhibitor lock that `systemd-inhibit --list` prints, in the table form of
// current releases or the older "Who:/What:/Why:/Mode:" blocks, as the same entries
// plus their "mode" ("block" or "delay").
std::vector<Map> parseInhibitors(std::string_view output);
// Whether an inhibitor lock holds off sleep: a "block" lock on sleep or idle. Delay
// locks only postpone sleep a moment, and shutdown or key-handling locks not at all.
bool keepsAwake(const Map& inhibitorLock);

// Which app a name names: a positive whole number naming a sampled process is that
// process's app; else an exact name or bundle identifier, else a name containing the
// text. A blank name, 0 and negative numbers name nothing.
// The verdict says whether it may be quit and what will close.
QuitVerdict canQuit(const Snapshot& snapshot, const std::string& name);
// Asks the app to quit the platform's polite way where it has one, else (and with
// `force`, at once) signals each of its processes; true when every one was reached.
bool quit(const AppGroup& group, bool force);
// The AppleScript statement that quits the app with this bundle identifier; the
// identifier is a quoted string with quotes and backslashes escaped.
std::string quitScript(const std::string& bundleID);

// A record's JSON form as plain maps and lists, its instants written as ISO 8601 texts
// in UTC; an empty map on failure (an instant without a date among them).
template <typename T>
Map encode(const T& value) noexcept {
    try {
        json::IsoInstants iso;
        Map encoded = nlohmann::json::parse(nlohmann::json(value).dump());
        if (iso.failed()) return Map::object();
        return encoded;
    } catch (...) {
        return Map::object();
    }
}

}  // namespace velko::Queries
