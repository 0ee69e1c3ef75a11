#pragma once
// Shared pieces of the velko commands' output: terminal checks, aligned text
// tables, and the snapshot the app commands work on.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Command.hpp"
#include "velko/Models.hpp"
#include "velko/Queries.hpp"

namespace velko {
class Monitor;
struct PortOwner;
}  // namespace velko

namespace velko::cli {

bool stdoutIsTerminal();
bool stdinIsTerminal();

// Columns padded to their widest cell (counted in characters, not bytes), two
// blanks apart; the first row is the header. Columns whose flag is true are
// right-aligned. No trailing blanks; every line ends with a line feed.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& rightAligned);

// App rows as a table: app, main pid, process count, CPU, memory, energy, GPU, disk
// and network rates; the column of `ranked`, when given, is marked with "*".
std::string appTable(const std::vector<Queries::AppRow>& rows,
                     std::optional<Metric> ranked = std::nullopt);
// `find`'s rows: the app table, then under each app with matching processes a table of
// them (name, pid, CPU, memory) and, when some are left out, how many it has in all.
std::string matchesTable(const std::vector<Queries::AppRow>& rows);
// Listening ports: port, address, pid, process, who holds it and whence it is reached; a
// holder this user may not read shows as unknown rather than as a made-up owner.
std::string portsTable(const std::vector<PortOwner>& owners);
// What keeps the machine awake: pid, process, type and reason of each holder.
std::string awakeTable(const std::vector<Queries::AwakeEntry>& entries);

// Puts the demonstration app list on `snapshot` when --demo-data was given, using the
// monitor's tick; otherwise leaves it as sampled.
void applyDemoData(const Context& ctx, const Monitor& monitor, Snapshot& snapshot);

// A first snapshot with processes and rates over one second, with the demo apps when asked.
// One-shot commands take their rates over this interval: long enough for the
// kernel's 100 Hz process clock to count 25 ticks, short enough to answer at once.
inline constexpr double oneShotRateSeconds = 0.25;

// A snapshot with rates over `oneShotRateSeconds`, demo data applied.
Snapshot warmSnapshot(const Context& ctx, Monitor& monitor);
// A snapshot without rates (one tick, no wait), demo data applied.
Snapshot coldSnapshot(const Context& ctx, Monitor& monitor);
// One sample of just these processes (and what their grouping looks at), without their
// network traffic: what the listings of who holds a port or a file need. With
// `identityOnly` nothing but who each process is (see `ProcessReader::identityOnly`).
std::vector<ProcessSample> sampleHolders(const std::vector<int32_t>& pids,
                                         bool identityOnly = false);

// A decimal with `digits` digits after the point, "." whatever the locale.
std::string decimal(double value, int digits);

}  // namespace velko::cli
