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

// Sleep-preventing assertions: pmset's where it exists, else systemd-inhibit's
// inhibitor locks, else none.
std::vector<Map> awake();
// The assertion lines of `pmset -g assertions` output.
std::vector<Map> parseAssertions(std::string_view output);
// The rows of `systemd-inhibit --list` output, as the same entries.
std::vector<Map> parseInhibitors(std::string_view output);

QuitVerdict canQuit(const Snapshot& snapshot, const std::string& name);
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
