#pragma once
// The sampler of the whole machine: each `sample` is one tick that asks every reader
// in a fixed order and assembles a Snapshot. Some areas are read on every tick, the
// battery on every fifth and the sensors on every second; areas not read keep their
// previous values. Used from one thread at a time.

#include <functional>
#include <memory>
#include <vector>

#include "velko/EnergyModel.hpp"
#include "velko/Models.hpp"
#include "velko/NetDiskReaders.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {

class Monitor {
public:
    Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    Snapshot sample(bool includeProcesses);
    // A first sample with meaningful rates: one tick, a wait of `seconds` (one by
    // default), then the tick count back to 0 and the tick that is returned.
    Snapshot warmSample(bool includeProcesses, double seconds = 1.0);

    const Snapshot& latest() const { return latest_; }
    const std::vector<ProcessSample>& processes() const { return processes_; }
    int tick() const { return tick_; }

    bool readSensors() const { return readSensors_; }
    void setReadSensors(bool on) { readSensors_ = on; }
    bool useHelper() const { return useHelper_; }
    // Routes the counters of processes this user may not read through the helper.
    void setUseHelper(bool on);

    ProcessReader& processReader() { return processReader_; }
    // How warmSample waits (seconds); tests replace it.
    std::function<void(double)> wait;

private:
    CPUReader cpuReader_;
    MemoryReader memoryReader_;
    std::shared_ptr<GPUReader> gpuReader_;
    PowerReader powerReader_;
    BatteryReader batteryReader_;
    SensorReader sensorReader_;
    NetworkReader networkReader_;
    DiskReader diskReader_;
    ProcessReader processReader_;
    // Per-process energy from the measured energy, where the kernel keeps none.
    std::shared_ptr<EnergyModel> energyModel_;
    bool readSensors_ = true;
    bool useHelper_ = false;
    Snapshot latest_{};
    std::vector<ProcessSample> processes_;
    int tick_ = 0;
    double aneRef_ = 2.5;
};

}  // namespace velko
