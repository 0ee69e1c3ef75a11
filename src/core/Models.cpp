#include "velko/Models.hpp"
#include "velko/Hash.hpp"

#include <algorithm>
#include <functional>

#include "platform/System.hpp"
#include "velko/Json.hpp"

namespace velko {

using json::Json;
using json::required;

Instant currentInstant() {
    auto& sys = platform::system();
    return sys.clock ? sys.clock->now() : 0.0;
}

// ---- derived values ----

double MemoryStats::usedPercent() const {
    if (total == 0) return 0;
    return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

std::string MemoryStats::pressureLabel() const {
    if (pressureLevel >= 4) return "Critical";
    if (pressureLevel < 2) return "Normal";
    return "Warning";
}

double PowerStats::packageW() const { return cpuW + gpuW + aneW; }

double FanReading::percent() const {
    if (!(minRPM < maxRPM)) return 0;
    double p = (rpm - minRPM) / (maxRPM - minRPM) * 100.0;
    if (p > 100) return 100;
    if (p < 0) return 0;
    return p;
}

uint64_t VolumeInfo::used() const {
    const uint64_t unused = free + reserved < free ? UINT64_MAX : free + reserved;
    return total >= unused ? total - unused : 0;
}

std::optional<VolumeInfo> DiskStats::root() const {
    for (const auto& v : volumes)
        if (v.isRoot) return v;
    return std::nullopt;
}

bool ProcessSample::isNew(Instant now) const { return now - startTime < 60.0; }
bool ProcessSample::isNew() const { return isNew(currentInstant()); }

namespace {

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

int32_t AppGroup::mainPid() const { return processes.empty() ? 0 : processes.front().pid; }

bool AppGroup::isSystem(uint32_t firstUserId) const {
    return std::all_of(processes.begin(), processes.end(),
                       [&](const ProcessSample& p) { return p.uid < firstUserId; });
}

bool AppGroup::isSystem() const {
    // Without the platform's facts no uid is known to be the system's.
    const auto& facts = platform::system().facts;
    return isSystem(facts ? facts->firstUserId() : 0);
}

bool AppGroup::suspended() const {
    return !processes.empty() && std::all_of(processes.begin(), processes.end(),
                                             [](const ProcessSample& p) { return p.suspended; });
}

Instant AppGroup::startTime(Instant now) const {
    if (processes.empty()) return now;
    Instant earliest = processes.front().startTime;
    for (const auto& p : processes) earliest = std::min(earliest, p.startTime);
    return earliest;
}

Instant AppGroup::startTime() const {
    if (processes.empty()) return currentInstant();
    return startTime(processes.front().startTime);
}

// ---- metrics ----

const std::array<Metric, Metric::count>& Metric::all() {
    static const std::array<Metric, count> every{cpu, memory, power, gpu, disk, network};
    return every;
}

std::optional<Metric> Metric::fromText(std::string_view text) {
    for (Metric m : all())
        if (text == m.text()) return m;
    return std::nullopt;
}

const char* Metric::text() const {
    switch (v_) {
        case cpu: return "cpu";
        case memory: return "memory";
        case power: return "power";
        case gpu: return "gpu";
        case disk: return "disk";
        case network: return "network";
    }
    return "";
}

const char* Metric::title() const {
    switch (v_) {
        case cpu: return "CPU";
        case memory: return "Memory";
        case power: return "Energy";
        case gpu: return "GPU";
        case disk: return "Disk";
        case network: return "Network";
    }
    return "";
}

double Metric::value(const AppGroup& g) const {
    switch (v_) {
        case cpu: return g.cpu();
        case memory: return static_cast<double>(g.memory());
        case power: return g.powerW();
        case gpu: return g.gpu();
        case disk: return g.diskReadBps() + g.diskWriteBps();
        case network: return g.netInBps() + g.netOutBps();
    }
    return 0;
}

void to_json(Json& j, const Metric& v) { j = v.text(); }

// ---- JSON ----
// Each record lists its fields once; the same list drives writing and strict reading.

#define VELKO_FIELDS_TO_JSON(field) j[#field] = v.field;
#define VELKO_FIELDS_FROM_JSON(field) required(j, #field, out.field);
#define VELKO_NO_INSTANT(j, v)
// INSTANTS writes the record's instant fields again in the thread's instant spelling.
#define VELKO_RECORD_JSON_WITH(Type, FIELDS, INSTANTS)             \
    void to_json(Json& j, const Type& v) {                         \
        j = Json::object();                                        \
        FIELDS(VELKO_FIELDS_TO_JSON)                               \
        INSTANTS(j, v)                                             \
    }                                                              \
    void from_json(const Json& j, Type& v) {                       \
        if (!j.is_object()) throw json::DecodeError("expected an object"); \
        Type out{};                                                \
        FIELDS(VELKO_FIELDS_FROM_JSON)                             \
        v = std::move(out);                                        \
    }
#define VELKO_RECORD_JSON(Type, FIELDS) VELKO_RECORD_JSON_WITH(Type, FIELDS, VELKO_NO_INSTANT)
// Fields added later are written always and read when present, so that records stored
// before they existed still read back.
#define VELKO_LATER_FROM_JSON(field) \
    if (j.contains(#field)) required(j, #field, out.field);
#define VELKO_RECORD_JSON_LATER(Type, FIELDS, LATER)                           \
    void to_json(Json& j, const Type& v) {                                     \
        j = Json::object();                                                    \
        FIELDS(VELKO_FIELDS_TO_JSON)                                           \
        LATER(VELKO_FIELDS_TO_JSON)                                            \
    }                                                                          \
    void from_json(const Json& j, Type& v) {                                   \
        if (!j.is_object()) throw json::DecodeError("expected an object");    \
        Type out{};                                                            \
        FIELDS(VELKO_FIELDS_FROM_JSON)                                         \
        LATER(VELKO_LATER_FROM_JSON)                                           \
        v = std::move(out);                                                    \
    }
#define VELKO_START_TIME(j, v) j["startTime"] = json::instant(v.startTime);
#define VELKO_DATE(j, v) j["date"] = json::instant(v.date);

#define CORELOAD_FIELDS(X) X(index) X(kind) X(load)
#define CPUSTATS_FIELDS(X)                                                                   \
    X(total) X(user) X(system) X(cores) X(loadAverage) X(coreCount) X(performanceCores)      \
        X(efficiencyCores) X(superCores) X(uptime) X(brand)
#define MEMORYSTATS_FIELDS(X)                                                                \
    X(total) X(used) X(app) X(wired) X(compressed) X(cached) X(free) X(swapUsed) X(swapTotal) \
        X(pressureLevel) X(pressurePercent)
#define GPUSTATS_FIELDS(X) X(name) X(utilization) X(renderer) X(tiler) X(memoryUsed) X(cores)
#define GPUSTATS_LATER(X) X(devices)
#define POWERSTATS_FIELDS(X) X(cpuW) X(gpuW) X(aneW) X(dramW) X(valid)
#define NEURALSTATS_FIELDS(X) X(cores) X(load) X(powerW) X(memoryTrafficMBs)
#define BATTERYSTATS_FIELDS(X)                                                               \
    X(present) X(percent) X(isCharging) X(isPluggedIn) X(isFull) X(timeRemaining) X(powerW)  \
        X(health) X(cycleCount) X(temperature) X(designCapacity) X(maxCapacity)              \
            X(currentCapacity) X(voltage) X(amperage) X(adapterWatts) X(adapterName)         \
                X(condition) X(systemPowerW)
#define BATTERYSTATS_LATER(X) X(name) X(capacityKnown) X(batteries)
#define SENSORREADING_FIELDS(X) X(key) X(name) X(category) X(value)
#define FANREADING_FIELDS(X) X(index) X(name) X(rpm) X(minRPM) X(maxRPM) X(targetRPM) X(manual)
#define SENSORSTATS_FIELDS(X) \
    X(sensors) X(fans) X(cpuTemp) X(gpuTemp) X(hottest) X(hottestName) X(batteryTemp)
#define NETWORKSTATS_FIELDS(X) \
    X(downBps) X(upBps) X(interface) X(interfaceName) X(address) X(totalIn) X(totalOut)
#define VOLUMEINFO_FIELDS(X) \
    X(name) X(path) X(total) X(free) X(isRemovable) X(isInternal) X(isRoot) X(format)
#define VOLUMEINFO_LATER(X) X(reserved)
#define DISKSTATS_FIELDS(X) X(readBps) X(writeBps) X(volumes)
#define PROCESSSAMPLE_FIELDS(X)                                                              \
    X(pid) X(ppid) X(uid) X(user) X(name) X(path) X(cpu) X(memory) X(powerW) X(gpu)          \
        X(diskReadBps) X(diskWriteBps) X(diskWritten) X(netInBps) X(netOutBps) X(threads)    \
            X(startTime) X(idleWakeups) X(suspended) X(responsiblePid) X(cpuTime)
#define SNAPSHOT_FIELDS(X)                                                                   \
    X(date) X(cpu) X(memory) X(gpu) X(power) X(neural) X(battery) X(sensors) X(network)      \
        X(disk) X(apps) X(processCount) X(threadCount)

VELKO_RECORD_JSON(CoreLoad, CORELOAD_FIELDS)
VELKO_RECORD_JSON(CPUStats, CPUSTATS_FIELDS)
VELKO_RECORD_JSON(MemoryStats, MEMORYSTATS_FIELDS)
VELKO_RECORD_JSON_LATER(GPUStats, GPUSTATS_FIELDS, GPUSTATS_LATER)
VELKO_RECORD_JSON(PowerStats, POWERSTATS_FIELDS)
VELKO_RECORD_JSON(NeuralStats, NEURALSTATS_FIELDS)
VELKO_RECORD_JSON_LATER(BatteryStats, BATTERYSTATS_FIELDS, BATTERYSTATS_LATER)
VELKO_RECORD_JSON(SensorReading, SENSORREADING_FIELDS)
VELKO_RECORD_JSON(FanReading, FANREADING_FIELDS)
VELKO_RECORD_JSON(SensorStats, SENSORSTATS_FIELDS)
VELKO_RECORD_JSON(NetworkStats, NETWORKSTATS_FIELDS)
VELKO_RECORD_JSON_LATER(VolumeInfo, VOLUMEINFO_FIELDS, VOLUMEINFO_LATER)
VELKO_RECORD_JSON(DiskStats, DISKSTATS_FIELDS)
VELKO_RECORD_JSON_WITH(ProcessSample, PROCESSSAMPLE_FIELDS, VELKO_START_TIME)
VELKO_RECORD_JSON_WITH(Snapshot, SNAPSHOT_FIELDS, VELKO_DATE)

// The group has optional keys, so it is spelled out.
void to_json(Json& j, const AppGroup& v) {
    j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    json::put(j, "bundleID", v.bundleID);
    json::put(j, "bundlePath", v.bundlePath);
    j["processes"] = v.processes;
}

void from_json(const Json& j, AppGroup& v) {
    if (!j.is_object()) throw json::DecodeError("expected an object");
    AppGroup out;
    required(j, "id", out.id);
    required(j, "name", out.name);
    json::optional(j, "bundleID", out.bundleID);
    json::optional(j, "bundlePath", out.bundlePath);
    required(j, "processes", out.processes);
    v = std::move(out);
}

}  // namespace velko

// ---- hashing ----

using velko::hashCombine;

#define VELKO_MIX(field) hashCombine(seed, v.field);

size_t std::hash<velko::CoreLoad>::operator()(const velko::CoreLoad& v) const noexcept {
    size_t seed = 0;
    CORELOAD_FIELDS(VELKO_MIX)
    return seed;
}

size_t std::hash<velko::SensorReading>::operator()(const velko::SensorReading& v) const noexcept {
    size_t seed = 0;
    SENSORREADING_FIELDS(VELKO_MIX)
    return seed;
}

size_t std::hash<velko::FanReading>::operator()(const velko::FanReading& v) const noexcept {
    size_t seed = 0;
    FANREADING_FIELDS(VELKO_MIX)
    return seed;
}

size_t std::hash<velko::VolumeInfo>::operator()(const velko::VolumeInfo& v) const noexcept {
    size_t seed = 0;
    VOLUMEINFO_FIELDS(VELKO_MIX)
    VOLUMEINFO_LATER(VELKO_MIX)
    return seed;
}

size_t std::hash<velko::ProcessSample>::operator()(const velko::ProcessSample& v) const noexcept {
    size_t seed = 0;
    PROCESSSAMPLE_FIELDS(VELKO_MIX)
    return seed;
}

size_t std::hash<velko::AppGroup>::operator()(const velko::AppGroup& v) const noexcept {
    size_t seed = 0;
    hashCombine(seed, v.id);
    hashCombine(seed, v.name);
    hashCombine(seed, v.bundleID);
    hashCombine(seed, v.bundlePath);
    hashCombine(seed, v.processes.size());
    for (const auto& p : v.processes) hashCombine(seed, p);
    return seed;
}
