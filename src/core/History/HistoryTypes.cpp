// Columns, ranges and the query records of the history.

#include <ctime>

#include "velko/History.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {
namespace {

struct ColumnNames {
    const char* raw;
    const char* name;
};

constexpr std::array<ColumnNames, SystemColumn::count> columnNames{{
    {"cpu", "cpu"},
    {"memory", "memory"},
    {"gpu", "gpu"},
    {"power", "power"},
    {"disk_r", "diskRead"},
    {"disk_w", "diskWrite"},
    {"net_in", "netIn"},
    {"net_out", "netOut"},
    {"temp", "temp"},
    {"fan", "fan"},
    {"ane", "ane"},
    {"battery", "battery"},
    {"pressure", "pressure"},
    {"swap", "swap"},
    {"charging", "charging"},
}};

struct RangeFacts {
    const char* text;
    const char* name;
    double seconds;
    double bucket;
    int64_t seriesBucket;
};

constexpr std::array<RangeFacts, 6> rangeFacts{{
    {"Live", "live", 120, 1, 60},
    {"1 h", "hour", 3600, 60, 60},
    {"24 h", "day", 86400, 600, 600},
    {"7 d", "week", 604800, 3600, 3600},
    {"30 d", "month", 2592000, 14400, 14400},
    {"1 y", "year", 31536000, 86400, 86400},
}};

}  // namespace

const std::array<SystemColumn, SystemColumn::count>& SystemColumn::all() {
    static const std::array<SystemColumn, count> columns{
        cpu,  memory, gpu, power,   diskRead, diskWrite, netIn,    netOut,
        temp, fan,    ane, battery, pressure, swap,      charging,
    };
    return columns;
}

std::optional<SystemColumn> SystemColumn::fromText(std::string_view text) {
    for (SystemColumn c : all()) {
        if (text == c.rawValue() || text == c.caseName()) return c;
    }
    return std::nullopt;
}

const char* SystemColumn::rawValue() const { return columnNames[v_].raw; }
const char* SystemColumn::caseName() const { return columnNames[v_].name; }

const std::array<HistoryRange, 6>& HistoryRange::all() {
    static const std::array<HistoryRange, 6> ranges{live, hour, day, week, month, year};
    return ranges;
}

std::optional<HistoryRange> HistoryRange::fromText(std::string_view text) {
    for (HistoryRange r : all()) {
        if (text == r.caseName() || text == r.text()) return r;
    }
    return std::nullopt;
}

const char* HistoryRange::text() const { return rangeFacts[v_].text; }
const char* HistoryRange::caseName() const { return rangeFacts[v_].name; }
double HistoryRange::seconds() const { return rangeFacts[v_].seconds; }
double HistoryRange::bucket() const { return rangeFacts[v_].bucket; }
int64_t HistoryRange::seriesBucket() const { return rangeFacts[v_].seriesBucket; }

VELKO_RECORD(HistoryPoint, VELKO_INSTANT_KEY(date), VELKO_KEY(value))
VELKO_RECORD(AppUsageRow, VELKO_KEY(app), VELKO_KEY(cpu), VELKO_KEY(memory), VELKO_KEY(energy),
             VELKO_KEY(diskWrite), VELKO_KEY(diskRead), VELKO_KEY(netIn), VELKO_KEY(netOut))
VELKO_RECORD(HistoryStore::Discharge, VELKO_INSTANT_KEY(start), VELKO_INSTANT_KEY(end),
             VELKO_KEY(from), VELKO_KEY(to))

}  // namespace velko
