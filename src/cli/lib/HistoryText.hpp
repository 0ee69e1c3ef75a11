#pragma once
// The history command's text: the times it reads and writes, the one-line sparkline of
// a series and the table of ranked apps.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velko/Format.hpp"
#include "velko/History.hpp"
#include "velko/Instant.hpp"

namespace velko::cli {

// Unix seconds ("1738332300", "1738332300.5") or ISO 8601: "2025-01-31",
// "2025-01-31T14:05", "2025-01-31T14:05:00Z", "2025-01-31 14:05:00+01:00".
// Without a zone the time is local. Nothing for anything else, a field out of range
// or an instant past the year 9999.
std::optional<Instant> parseTime(std::string_view text);

// The period of --from and --to, each already checked by `parseTime`: from 24 hours
// before `now` when --from is not given, to `now` when --to is not given.
std::pair<Instant, Instant> historySpan(const std::string& from, const std::string& to,
                                        Instant now);

// The history command prints its times in local time (see `Fmt::localTime`).
using Fmt::localTime;

// One row of block characters scaled between the lowest and highest value;
// longer series are averaged down to `width` cells. A flat series is the lowest block.
std::string sparkline(const std::vector<HistoryPoint>& points, size_t width);

// Ranked apps as fixed columns: the name (at least 3, at most 32 bytes wide, cut to
// fit), CPU, memory, energy in Wh, disk and network totals; a header first.
std::string topAppsTable(const std::vector<AppUsageRow>& rows);

}  // namespace velko::cli
