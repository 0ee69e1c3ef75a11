#pragma once
// Answers about one snapshot as typed rows: status, top apps, filtered search, what
// keeps the machine awake, and quitting an app safely. The text front ends draw the rows;
// `--json`, the web API and scripts read their JSON form (`to_json` below), whose keys are
// the documents' own and do not change.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Filter.hpp"
#include "velko/Json.hpp"
#include "velko/Models.hpp"
#include "velko/StatusRow.hpp"

namespace velko::Queries {

using Map = nlohmann::json;

struct QuitVerdict {
    bool ok = false;
    std::string verdict;
    std::optional<AppGroup> app;
};

// x × 10 rounded half away from zero, over 10.
double round1(double x);

// The machine at a glance: the status document's record.
StatusRow status(const Snapshot& snapshot);

// A process of an app that matched a filter on its own.
struct ProcessMatch {
    int32_t pid = 0;
    std::string name;
    double cpu = 0;  // percent of one core, to a tenth
    uint64_t memory = 0;
    bool operator==(const ProcessMatch&) const = default;
};

// One app as the app tables show it; rates and percentages are rounded to a tenth.
struct AppRow {
    std::string name;
    std::string bundleID;  // empty when the app has none
    size_t processes = 0;
    int32_t pid = 0;  // the app's main process, 0 when it has none
    double cpuPercent = 0;
    uint64_t memory = 0;
    double powerW = 0;
    double gpuPercent = 0;
    double diskReadBps = 0, diskWriteBps = 0;
    double netInBps = 0, netOutBps = 0;
    // Only in `find`'s rows: the app's processes that match the filter themselves (at
    // most 20; `processes` still counts them all).
    std::optional<std::vector<ProcessMatch>> matchingProcesses;
    bool operator==(const AppRow&) const = default;
};
void to_json(nlohmann::json& j, const ProcessMatch& p);
void to_json(nlohmann::json& j, const AppRow& r);

AppRow appRow(const AppGroup& group);
std::vector<AppRow> top(const Snapshot& snapshot, Metric metric, int64_t limit);
std::vector<AppRow> find(const Snapshot& snapshot, std::string_view query, const PortsMap& ports);
// The listening ports of `processes`, per pid, each port once: what `find` takes.
PortsMap listeningPorts(const std::vector<ProcessSample>& processes);

// One holder of a power assertion or inhibitor lock. `pid` is the tool's text (empty
// when it names none); `mode` ("block" or "delay") only comes with inhibitor locks.
struct AwakeEntry {
    std::string pid;
    std::string process;
    std::string type;
    std::string reason;
    std::optional<std::string> mode;
    bool operator==(const AwakeEntry&) const = default;
};
void to_json(nlohmann::json& j, const AwakeEntry& e);

// What keeps the machine awake, as the platform's tool tells it; when the tool could
// not be asked, `available` is false and `reason` says why (then `entries` is empty
// because nothing is known, not because nothing holds the machine).
struct AwakeReport {
    bool available = true;
    std::string reason;
    std::vector<AwakeEntry> entries;
};
AwakeReport awakeReport();
// The entries of `awakeReport`, whatever its verdict.
std::vector<AwakeEntry> awake();
// The assertion lines of power-management assertion output.
std::vector<AwakeEntry> parseAssertions(std::string_view output);
// Every inhibitor lock that `systemd-inhibit --list` prints, in the table form of
// current releases or the older "Who:/What:/Why:/Mode:" blocks, as the same entries
// plus their "mode" ("block" or "delay").
std::vector<AwakeEntry> parseInhibitors(std::string_view output);
// Whether an inhibitor lock holds off sleep: a "block" lock on sleep or idle. Delay
// locks only postpone sleep a moment, and shutdown or key-handling locks not at all.
bool keepsAwake(const AwakeEntry& inhibitorLock);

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
