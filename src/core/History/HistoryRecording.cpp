// Accumulating snapshots in memory and writing them out once a minute.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "History/HistoryImpl.hpp"

namespace velko {
namespace {

// The columns after ts must stay in SystemColumn order, because flushLocked binds them by index.
// ts is the primary key, so a second write for the same minute replaces the first.
constexpr std::string_view insertSystem =
    "INSERT OR REPLACE INTO system (ts, cpu,memory,gpu,power,disk_r,disk_w,net_in,net_out,temp,"
    "fan,ane,battery,pressure,swap,charging) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// An hour's row is built up over many writes: amounts add up and memory keeps its peak. CPU is
// halved with each new value, so 40, then 20, then 10 gives 30 and then 20, with later writes
// weighing more.
constexpr std::string_view upsertApp =
    "INSERT INTO apps (hour, app, cpu, mem, energy, disk_w, disk_r, net_in, net_out) VALUES "
    "(?,?,?,?,?,?,?,?,?)\n"
    "ON CONFLICT(hour, app) DO UPDATE SET cpu = (cpu + excluded.cpu) / 2, mem = max(mem, "
    "excluded.mem),\n"
    "energy = energy + excluded.energy, disk_w = disk_w + excluded.disk_w, disk_r = disk_r + "
    "excluded.disk_r,\n"
    "net_in = net_in + excluded.net_in, net_out = net_out + excluded.net_out";

// Whole units of `unit` seconds in `t`, truncated, times the unit.
int64_t truncatedTo(Instant t, int64_t unit) { return static_cast<int64_t>(t) / unit * unit; }

}  // namespace

void HistoryStore::Impl::recordOne(const RecordedSample& sample) {
    for (size_t i = 0; i < SystemColumn::count; ++i) minuteSums[i] += sample.values[i];
    ++minuteCount;

    double since = lastAppSample ? sample.date - *lastAppSample : 0.0;
    lastAppSample = sample.date;

    // A gap of half a minute or more (a sleep, a stalled sampler) is not counted as
    // use, and neither is the first sample.
    if (since > 0 && since < 30) {
        for (const auto& app : sample.apps) {
            const std::string_view name = sample.name(app);
            // The map's transparent comparison lets a string_view be looked up directly; a string
            // is built only for an app not yet in it.
            auto it = hourApps.find(name);
            if (it == hourApps.end())
                it = hourApps.emplace(std::string(name), AppAccumulator{}).first;
            AppAccumulator& acc = it->second;
            acc.cpu += app.cpu;
            acc.n += 1;
            acc.mem = std::max(acc.mem, app.memory);
            // Rates are turned into amounts by the seconds since the previous sample: 36 W over 2
            // s adds 36 * 2 / 3600 = 0.02 Wh.
            acc.energy += since * app.powerW / 3600.0;
            acc.dw += since * app.diskWrite;
            acc.dr += since * app.diskRead;
            acc.ni += since * app.netIn;
            acc.no += since * app.netOut;
        }
    }

    if (sample.date - minuteStart >= 60) flushLocked(sample.date);
}

void HistoryStore::Impl::flushLocked(Instant now) {
    // No samples means no app figures either, since both are gathered in recordOne and cleared
    // together below. Returning here also avoids dividing by zero.
    if (minuteCount == 0) {
        minuteStart = now;
        return;
    }

    // The row is stamped with the minute in which gathering began, so a start of 1000 gives 960.
    const int64_t ts = truncatedTo(minuteStart, 60);
    if (auto insert = db.prepare(insertSystem)) {
        insert.bind(1, ts);
        const auto count = static_cast<double>(minuteCount);
        for (size_t i = 0; i < SystemColumn::count; ++i)
            insert.bind(static_cast<int>(i) + 2, minuteSums[i] / count);
        insert.run();
    }
    // The sums are reset even if the insert failed, so a failed minute is lost and does not leak
    // into the next.
    minuteSums = {};
    minuteCount = 0;
    minuteStart = now;

    // Everything gathered since the last write goes to the hour of `now`.
    const int64_t hour = truncatedTo(now, 3600);
    // One transaction around the upserts spares a separate commit for each app.
    db.exec("BEGIN");
    if (auto upsert = db.prepare(upsertApp)) {
        for (const auto& [name, acc] : hourApps) {
            double cpu = acc.n < 2 ? acc.cpu : acc.cpu / static_cast<double>(acc.n);
            upsert.bindAll({hour, std::string_view(name), cpu, acc.mem, acc.energy, acc.dw, acc.dr,
                            acc.ni, acc.no});
            upsert.run();
        }
    }
    db.exec("COMMIT");
    hourApps.clear();

    // Widened to 64 bits before multiplying, as a large day count times 86400 would overflow an
    // int. With 30 days, rows more than 2592000 seconds old are deleted.
    const int64_t cutoff = static_cast<int64_t>(now) - int64_t{retentionDays.load()} * 86400;
    if (auto del = db.prepare("DELETE FROM system WHERE ts < ?")) {
        del.bindAll({cutoff});
        del.run();
    }
    if (auto del = db.prepare("DELETE FROM apps WHERE hour < ?")) {
        del.bindAll({cutoff});
        del.run();
    }
}

}  // namespace velko
