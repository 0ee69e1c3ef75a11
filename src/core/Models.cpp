/*
 * Derives figures from sampled records, such as percentages, group totals and start times, and
 * gives each metric its names and its value for a group. The group totals are summed from the
 * process list on each call, so they follow any change to it, and Metric::value() builds on them.
 * Ratios and totals have a defined result for missing or empty input, mostly zero. The macro lists
 * at the end name the fields of each record for JSON and the records that can be hashed.
 */
#include "velko/Models.hpp"

#include <algorithm>
#include <functional>

#include "platform/System.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

using json::Json;
using json::required;

// Without a platform clock the time is 0.0, so callers get a number rather than a failure.
Instant currentInstant() {
    auto& sys = platform::system();
    return sys.clock ? sys.clock->now() : 0.0;
}

// ---- derived values ----

double MemoryStats::usedPercent() const {
    // A record that was never filled has a zero total, which would otherwise divide by zero.
    if (total == 0) return 0;
    return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

// Levels 2 and 3 both give "Warning": 4 and up is taken by the first test, anything below 2 by the
// second.
std::string MemoryStats::pressureLabel() const {
    if (pressureLevel >= 4) return "Critical";
    if (pressureLevel < 2) return "Normal";
    return "Warning";
}

// dramW is a field of the same record but is not part of this sum.
double PowerStats::packageW() const { return cpuW + gpuW + aneW; }

double FanReading::percent() const {
    // Written as a negation so that a NaN limit also ends here, along with equal or reversed
    // limits that would make the division meaningless.
    if (!(minRPM < maxRPM)) return 0;
    // The position within the fan's own range, not a share of maxRPM: with limits 1200 and 6000,
    // 3600 rpm gives 2400 / 4800, or 50. A fan below its minimum gives a negative number, which is
    // clamped to 0 below.
    double p = (rpm - minRPM) / (maxRPM - minRPM) * 100.0;
    if (p > 100) return 100;
    if (p < 0) return 0;
    return p;
}

uint64_t VolumeInfo::used() const {
    // Unsigned addition wraps, and a sum smaller than one of its terms shows that it did; the
    // result is then pinned to the maximum, so that the next line yields 0 instead of a huge
    // figure.
    const uint64_t unused = free + reserved < free ? UINT64_MAX : free + reserved;
    // Reserved space counts as unused: a total of 100 with 30 free and 5 reserved gives 65. If the
    // unused part exceeds the total, the answer is 0, since the subtraction would wrap.
    return total >= unused ? total - unused : 0;
}

// Returns a copy of the first volume flagged as root, so the result stays valid after the stats
// are replaced.
std::optional<VolumeInfo> DiskStats::root() const {
    for (const auto& v : volumes)
        if (v.isRoot) return v;
    return std::nullopt;
}

// A start time later than now gives a negative age and so counts as new too; exactly 60 seconds
// does not.
bool ProcessSample::isNew(Instant now) const { return now - startTime < 60.0; }
bool ProcessSample::isNew() const { return isNew(currentInstant()); }

namespace {

// Adds one field, chosen by member pointer, over the processes. The total has the field's own type
// and starts at zero, which is also the answer for an empty list.
template <typename T>
T sum(const std::vector<ProcessSample>& ps, T ProcessSample::*field) {
    T total{};
    for (const auto& p : ps) total += p.*field;
    return total;
}

}  // namespace

double AppGroup::cpu() const { return sum(processes, &ProcessSample::cpu); }
double AppGroup::gpu() const { return sum(processes, &ProcessSample::gpu); }
double AppGroup::powerW() const { return sum(processes, &ProcessSample::powerW); }
double AppGroup::diskReadBps() const { return sum(processes, &ProcessSample::diskReadBps); }
double AppGroup::diskWriteBps() const { return sum(processes, &ProcessSample::diskWriteBps); }
double AppGroup::netInBps() const { return sum(processes, &ProcessSample::netInBps); }
double AppGroup::netOutBps() const { return sum(processes, &ProcessSample::netOutBps); }
double AppGroup::idleWakeups() const { return sum(processes, &ProcessSample::idleWakeups); }
uint64_t AppGroup::memory() const { return sum(processes, &ProcessSample::memory); }
int64_t AppGroup::threads() const { return sum(processes, &ProcessSample::threads); }

// The first entry stands for the group, so the order of processes matters here; 0 means there is
// none.
int32_t AppGroup::mainPid() const { return processes.empty() ? 0 : processes.front().pid; }

// The limit is exclusive: with 1000 as the first user id, uid 999 passes and 1000 does not. One
// process at or above it makes the whole group a user's. An empty group counts as system, because
// all_of is true for no elements.
bool AppGroup::isSystem(uint32_t firstUserId) const {
    return std::all_of(processes.begin(), processes.end(),
                       [&](const ProcessSample& p) { return p.uid < firstUserId; });
}

bool AppGroup::isSystem() const {
    // Without the platform's facts no uid is known to be the system's.
    const auto& facts = platform::system().facts;
    // No unsigned uid is below 0, so the fallback makes every group that has processes a
    // non-system one.
    return isSystem(facts ? facts->firstUserId() : 0);
}

// The empty check is needed because all_of alone would report a group without processes as
// suspended.
bool AppGroup::suspended() const {
    return !processes.empty() && std::all_of(processes.begin(), processes.end(),
                                             [](const ProcessSample& p) { return p.suspended; });
}

// The given time is used only for an empty group; otherwise the earliest start among the processes
// wins, whatever their order.
Instant AppGroup::startTime(Instant now) const {
    if (processes.empty()) return now;
    Instant earliest = processes.front().startTime;
    for (const auto& p : processes) earliest = std::min(earliest, p.startTime);
    return earliest;
}

Instant AppGroup::startTime() const {
    if (processes.empty()) return currentInstant();
    // The argument is only a placeholder here, as the list is known not to be empty; passing it
    // avoids reading the clock.
    return startTime(processes.front().startTime);
}

// ---- metrics ----

const std::array<Metric, Metric::count>& Metric::all() {
    // fromText() searches this list, so a metric left out of it could not be parsed from its name.
    static const std::array<Metric, count> every{cpu, memory, power, gpu, disk, network};
    return every;
}

// The match is exact and case-sensitive: "cpu" is found, "CPU" is not and gives nullopt.
std::optional<Metric> Metric::fromText(std::string_view text) {
    for (Metric m : all())
        if (text == m.text()) return m;
    return std::nullopt;
}

// These names are what to_json() writes and fromText() accepts, so changing one also changes the
// JSON output and the accepted input.
const char* Metric::text() const {
    switch (v_) {
        case cpu:
            return "cpu";
        case memory:
            return "memory";
        case power:
            return "power";
        case gpu:
            return "gpu";
        case disk:
            return "disk";
        case network:
            return "network";
    }
    return "";
}

// Display wording only, which fromText() does not accept: the metric named "power" is titled
// "Energy".
const char* Metric::title() const {
    switch (v_) {
        case cpu:
            return "CPU";
        case memory:
            return "Memory";
        case power:
            return "Energy";
        case gpu:
            return "GPU";
        case disk:
            return "Disk";
        case network:
            return "Network";
    }
    return "";
}

// The unit depends on the metric, for example watts for power and read plus write rate for disk,
// so values are comparable between groups but not between metrics.
double Metric::value(const AppGroup& g) const {
    switch (v_) {
        case cpu:
            return g.cpu();
        case memory:
            return static_cast<double>(g.memory());
        case power:
            return g.powerW();
        case gpu:
            return g.gpu();
        case disk:
            return g.diskReadBps() + g.diskWriteBps();
        case network:
            return g.netInBps() + g.netOutBps();
    }
    return 0;
}

// Writes the metric as a plain string, independent of the numeric order of the enumerators.
void to_json(Json& j, const Metric& v) { j = v.text(); }

// ---- JSON ----

VELKO_RECORD(CoreLoad, VELKO_KEY(index), VELKO_KEY(kind), VELKO_KEY(load))
VELKO_RECORD(CPUStats, VELKO_KEY(total), VELKO_KEY(user), VELKO_KEY(system), VELKO_KEY(cores),
             VELKO_KEY(loadAverage), VELKO_KEY(coreCount), VELKO_KEY(performanceCores),
             VELKO_KEY(efficiencyCores), VELKO_KEY(superCores), VELKO_KEY(uptime), VELKO_KEY(brand))
VELKO_RECORD(MemoryStats, VELKO_KEY(total), VELKO_KEY(used), VELKO_KEY(app), VELKO_KEY(wired),
             VELKO_KEY(compressed), VELKO_KEY(cached), VELKO_KEY(free), VELKO_KEY(swapUsed),
             VELKO_KEY(swapTotal), VELKO_KEY(pressureLevel), VELKO_KEY(pressurePercent))
VELKO_RECORD(GPUStats, VELKO_KEY(name), VELKO_KEY(utilization), VELKO_KEY(renderer),
             VELKO_KEY(tiler), VELKO_KEY(memoryUsed), VELKO_KEY(cores), VELKO_LATER_KEY(devices))
VELKO_RECORD(PowerStats, VELKO_KEY(cpuW), VELKO_KEY(gpuW), VELKO_KEY(aneW), VELKO_KEY(dramW),
             VELKO_KEY(valid))
VELKO_RECORD(NeuralStats, VELKO_KEY(cores), VELKO_KEY(load), VELKO_KEY(powerW),
             VELKO_KEY(memoryTrafficMBs))
VELKO_RECORD(BatteryStats, VELKO_KEY(present), VELKO_KEY(percent), VELKO_KEY(isCharging),
             VELKO_KEY(isPluggedIn), VELKO_KEY(isFull), VELKO_KEY(timeRemaining), VELKO_KEY(powerW),
             VELKO_KEY(health), VELKO_KEY(cycleCount), VELKO_KEY(temperature),
             VELKO_KEY(designCapacity), VELKO_KEY(maxCapacity), VELKO_KEY(currentCapacity),
             VELKO_KEY(voltage), VELKO_KEY(amperage), VELKO_KEY(adapterWatts),
             VELKO_KEY(adapterName), VELKO_KEY(condition), VELKO_KEY(systemPowerW),
             VELKO_LATER_KEY(name), VELKO_LATER_KEY(capacityKnown), VELKO_LATER_KEY(batteries))
VELKO_RECORD(SensorReading, VELKO_KEY(key), VELKO_KEY(name), VELKO_KEY(category), VELKO_KEY(value))
VELKO_RECORD(FanReading, VELKO_KEY(index), VELKO_KEY(name), VELKO_KEY(rpm), VELKO_KEY(minRPM),
             VELKO_KEY(maxRPM), VELKO_KEY(targetRPM), VELKO_KEY(manual))
VELKO_RECORD(SensorStats, VELKO_KEY(sensors), VELKO_KEY(fans), VELKO_KEY(cpuTemp),
             VELKO_KEY(gpuTemp), VELKO_KEY(hottest), VELKO_KEY(hottestName), VELKO_KEY(batteryTemp))
VELKO_RECORD(NetworkStats, VELKO_KEY(downBps), VELKO_KEY(upBps), VELKO_KEY(interface),
             VELKO_KEY(interfaceName), VELKO_KEY(address), VELKO_KEY(totalIn), VELKO_KEY(totalOut))
VELKO_RECORD(VolumeInfo, VELKO_KEY(name), VELKO_KEY(path), VELKO_KEY(total), VELKO_KEY(free),
             VELKO_KEY(isRemovable), VELKO_KEY(isInternal), VELKO_KEY(isRoot), VELKO_KEY(format),
             VELKO_LATER_KEY(reserved))
VELKO_RECORD(DiskStats, VELKO_KEY(readBps), VELKO_KEY(writeBps), VELKO_KEY(volumes))
VELKO_RECORD(ProcessSample, VELKO_KEY(pid), VELKO_KEY(ppid), VELKO_KEY(uid), VELKO_KEY(user),
             VELKO_KEY(name), VELKO_KEY(path), VELKO_KEY(cpu), VELKO_KEY(memory), VELKO_KEY(powerW),
             VELKO_KEY(gpu), VELKO_KEY(diskReadBps), VELKO_KEY(diskWriteBps),
             VELKO_KEY(diskWritten), VELKO_KEY(netInBps), VELKO_KEY(netOutBps), VELKO_KEY(threads),
             VELKO_INSTANT_KEY(startTime), VELKO_KEY(idleWakeups), VELKO_KEY(suspended),
             VELKO_KEY(responsiblePid), VELKO_KEY(cpuTime))
VELKO_RECORD(AppGroup, VELKO_KEY(id), VELKO_KEY(name), VELKO_OPTIONAL_KEY(bundleID),
             VELKO_OPTIONAL_KEY(bundlePath), VELKO_KEY(processes))
VELKO_RECORD(Snapshot, VELKO_INSTANT_KEY(date), VELKO_KEY(cpu), VELKO_KEY(memory), VELKO_KEY(gpu),
             VELKO_KEY(power), VELKO_KEY(neural), VELKO_KEY(battery), VELKO_KEY(sensors),
             VELKO_KEY(network), VELKO_KEY(disk), VELKO_KEY(apps), VELKO_KEY(processCount),
             VELKO_KEY(threadCount))

}  // namespace velko

// ---- hashing ----

VELKO_RECORD_HASH(velko::CoreLoad)
VELKO_RECORD_HASH(velko::SensorReading)
VELKO_RECORD_HASH(velko::FanReading)
VELKO_RECORD_HASH(velko::VolumeInfo)
VELKO_RECORD_HASH(velko::ProcessSample)
VELKO_RECORD_HASH(velko::AppGroup)
