#include "velko/Monitor.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "velko/AppGrouper.hpp"
#include "velko/HelperClient.hpp"

namespace velko {

Monitor::Monitor()
    : gpuReader_(std::make_shared<GPUReader>()), energyModel_(std::make_shared<EnergyModel>()) {
    // The hook holds the GPU reader weakly: the Monitor owns the process reader that
    // owns the hook, so it must not keep either alive.
    std::weak_ptr<GPUReader> gpu = gpuReader_;
    processReader_.gpuPerProcess = [gpu]() -> std::map<int32_t, double> {
        if (auto reader = gpu.lock()) return reader->perProcess();
        return {};
    };
    std::weak_ptr<EnergyModel> energy = energyModel_;
    processReader_.energyPerProcess = [energy](std::unordered_map<int32_t, RawUsage>& usage,
                                               const std::map<int32_t, double>& gpuShares,
                                               Instant now) {
        auto model = energy.lock();
        return model && model->attribute(usage, gpuShares, now);
    };
    // Per-process traffic from the helper's kernel counters (every socket kind) when it
    // answers; otherwise the reader's own sources (TCP from the socket table).
    processReader_.netTraffic = [](const std::vector<int32_t>&) -> std::optional<NetTraffic> {
        auto usage = HelperClient::netUsage();
        if (!usage) return std::nullopt;
        NetTraffic traffic{{}, "helper"};
        for (const auto& [pid, bytes] : usage->processes)
            traffic.bytes[pid] = {bytes.received, bytes.sent};
        return traffic;
    };
    wait = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

void Monitor::setUseHelper(bool on) {
    useHelper_ = on;
    if (on) {
        processReader_.privilegedUsage = [](const std::vector<int32_t>& pids) {
            return HelperClient::usage(pids);
        };
    } else {
        processReader_.privilegedUsage = nullptr;
    }
}

Snapshot Monitor::sample(bool includeProcesses) {
    // What this tick does not read again stays as it was; the apps, when they are read
    // again, are not copied only to be replaced.
    Snapshot s;
    if (includeProcesses) {
        std::vector<AppGroup> apps = std::move(latest_.apps);
        s = latest_;
        latest_.apps = std::move(apps);
    } else {
        s = latest_;
    }
    s.date = currentInstant();
    s.cpu = cpuReader_.read();
    s.memory = memoryReader_.read();
    s.gpu = gpuReader_->read();
    s.power = powerReader_.read();  // zeros, not valid, when the counters did not open
    // The energy of this tick, for the processes read below.
    energyModel_->measured(
        TickEnergy{s.power.cpuW * powerReader_.interval(), s.power.gpuW * powerReader_.interval(),
                   s.power.valid && powerReader_.interval() > 0},
        static_cast<int64_t>(s.cpu.cores.size()));
    s.network = networkReader_.read();
    s.disk = diskReader_.read();
    if (tick_ % 5 == 0 || !s.battery.present) s.battery = batteryReader_.read();
    if (!readSensors_) {
        s.sensors = SensorStats{};
    } else if (tick_ % 2 == 0) {
        s.sensors = sensorReader_.read();
    }
    aneRef_ = std::max(aneRef_, s.power.aneW);
    s.neural.powerW = s.power.aneW;
    s.neural.load = s.power.valid ? std::min(s.power.aneW / aneRef_ * 100.0, 100.0) : 0;
    s.neural.cores = 16;
    if (includeProcesses) {
        auto list = processReader_.sample();
        s.apps = AppGrouper::group(list);
        s.processCount = static_cast<int64_t>(list.size());
        int64_t threads = 0;
        for (const auto& p : list) threads += p.threads;
        s.threadCount = threads;
        processes_ = std::move(list);
    }
    ++tick_;
    latest_ = s;
    return s;
}

Snapshot Monitor::warmSample(bool includeProcesses, double seconds) {
    sample(includeProcesses);
    if (wait) wait(seconds);
    tick_ = 0;
    return sample(includeProcesses);
}

}  // namespace velko
