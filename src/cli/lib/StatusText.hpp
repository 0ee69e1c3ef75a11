#pragma once
// The status command's text: one line per part of the machine, each saying only what
// the machine has ("none", "not available" where it has nothing to show).

#include <cstdint>
#include <string>

#include "velko/Models.hpp"

namespace velko::cli {

std::string cpuLine(const CPUStats& cpu);
std::string memoryLine(const MemoryStats& memory);
std::string gpuLine(const GPUStats& gpu);
std::string diskLine(const DiskStats& disk);
std::string networkLine(const NetworkStats& network);
// Temperatures: a CPU or GPU figure only when such a sensor exists.
std::string heatLine(const SensorStats& sensors);
std::string fansLine(const SensorStats& sensors);
std::string powerLine(const PowerStats& power);
std::string batteryLine(const BatteryStats& battery);

// The whole summary: the lines above, the process counts and the problems (the first
// beside "Problems", the others on lines of their own), as an aligned table.
std::string statusSummary(const Snapshot& snapshot);

// The recorder's live line: samples so far, CPU, memory, disk and network rates.
std::string recordingLine(int64_t samples, const Snapshot& snapshot);

}  // namespace velko::cli
