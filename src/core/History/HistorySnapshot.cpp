// What the history takes from each snapshot.

#include <algorithm>
#include <utility>

#include "History/HistoryImpl.hpp"
#include "velko/Models.hpp"

namespace velko {

// Gives the number stored for one column. Each case returns, so the final 0 is reached only for a
// value outside the list.
double SystemColumn::value(const Snapshot& s) const {
    switch (v_) {
        case cpu:
            return s.cpu.total;
        case memory:
            return static_cast<double>(s.memory.used);
        case gpu:
            return s.gpu.utilization;
        case power: {
            // Without an energy reading, the processes' own estimates stand in.
            if (s.power.valid) return s.power.packageW();
            double sum = 0;
            for (const auto& app : s.apps) sum += app.powerW();
            return sum;
        }
        case diskRead:
            return s.disk.readBps;
        case diskWrite:
            return s.disk.writeBps;
        case netIn:
            return s.network.downBps;
        case netOut:
            return s.network.upBps;
        case temp:
            return s.sensors.hottest;
        case fan: {
            // front() on an empty list is undefined, so a machine with no fans reports 0 before it
            // is reached.
            if (s.sensors.fans.empty()) return 0;
            double highest = s.sensors.fans.front().rpm;
            for (const auto& f : s.sensors.fans) highest = std::max(highest, f.rpm);
            return highest;
        }
        case ane:
            return s.neural.load;
        case battery:
            // -1 marks a missing battery, apart from a real 0 percent; the battery queries skip
            // such rows with "battery >= 0".
            return s.battery.present ? s.battery.percent : -1.0;
        case pressure:
            return s.memory.pressurePercent;
        case swap:
            return static_cast<double>(s.memory.swapUsed);
        case charging:
            // Reflects being plugged in, even if the battery is full. Averaged over a minute it
            // becomes the share of samples on mains power.
            return s.battery.isPluggedIn ? 1.0 : 0.0;
    }
    return 0;
}

RecordedSample reduceSnapshot(const Snapshot& snapshot) {
    RecordedSample out;
    out.date = snapshot.date;
    // The column itself serves as the index, so values end up in the order that flushLocked binds
    // them.
    for (SystemColumn c : SystemColumn::all()) out.values[c] = c.value(snapshot);
    out.apps.reserve(snapshot.apps.size());
    size_t nameBytes = 0;
    for (const auto& group : snapshot.apps) nameBytes += group.name.size();
    out.names.reserve(nameBytes);
    for (const auto& group : snapshot.apps) {
        RecordedApp app;
        // The offset is taken before the name is appended: names "ab" and "cde" get 0 and 2, with
        // lengths 2 and 3. Offsets stay valid when the buffer is moved along with the sample,
        // where pointers or views might not.
        app.nameOffset = static_cast<uint32_t>(out.names.size());
        app.nameLength = static_cast<uint32_t>(group.name.size());
        out.names += group.name;
        app.cpu = group.cpu();
        app.memory = static_cast<double>(group.memory());
        app.powerW = group.powerW();
        app.diskWrite = group.diskWriteBps();
        app.diskRead = group.diskReadBps();
        app.netIn = group.netInBps();
        app.netOut = group.netOutBps();
        out.apps.push_back(std::move(app));
    }
    return out;
}

void HistoryStore::record(const Snapshot& snapshot) {
    Impl* impl = impl_.get();
    if (!impl->db) return;  // an inert store has nothing to accumulate for
    // The capture is evaluated here, on the calling thread, so the snapshot is not needed once
    // record returns; the queued work owns its reduced copy.
    impl->queue.async([impl, sample = reduceSnapshot(snapshot)] { impl->recordOne(sample); });
}

}  // namespace velko
