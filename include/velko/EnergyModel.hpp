#pragma once
// Energy per process where the kernel keeps none (Linux): the energy the machine's
// counters measured over each tick, split among the processes by their use.
//
// The processor's energy goes to each process by its share of the machine's CPU time
// over the tick (its CPU time used ÷ (elapsed × logical CPUs)); the graphics
// processor's by its share of GPU time. The shares of idle time are not given to
// anyone, so the processes' energies add up to the measured energy times the busy
// share. Each process's figure is cumulative, in nanojoules, like the kernel
// counters it stands in for, and lasts as long as the process does.

#include <cstdint>
#include <map>
#include <unordered_map>

#include "velko/Instant.hpp"
#include "velko/RawUsage.hpp"

namespace velko {

// What the energy counters measured over one tick.
struct TickEnergy {
    double cpuJoules = 0;  // the processor
    double gpuJoules = 0;  // the graphics processor
    bool valid = false;    // false: nothing was measured
};

// Not safe for concurrent use: one sampling thread at a time.
class EnergyModel {
public:
    // One tick's measurement, given before the processes of that tick are read. Several
    // measurements before one `attribute` add up; the CPU count is the latest one.
    void measured(const TickEnergy& energy, int64_t logicalCpus);

    // Gives every process in `usage` its share of the energy measured since the previous
    // call, over the CPU time its `cpuNs` grew by since then and its GPU percent
    // (`gpuPercent`: pid → percent of one GPU over the tick), and writes each one's
    // cumulative figure into its `energyNj`. A process seen for the first time, or whose
    // CPU time went backwards (its pid now names another process), starts from 0; one
    // that is missing is forgotten.
    //
    // When any process already carries an energy figure, the kernel keeps them: the
    // counters are left as they are, the model forgets what it held, and the call
    // returns false. Otherwise true.
    bool attribute(std::unordered_map<int32_t, RawUsage>& usage,
                   const std::map<int32_t, double>& gpuPercent, Instant now);

private:
    struct Track {
        uint64_t cpuNs = 0;
        uint64_t energyNj = 0;
    };

    std::unordered_map<int32_t, Track> tracks_;
    Instant last_ = 0;
    bool started_ = false;
    double cpuJoules_ = 0;
    double gpuJoules_ = 0;
    bool measured_ = false;
    int64_t logicalCpus_ = 0;
};

}  // namespace velko
