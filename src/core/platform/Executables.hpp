#pragma once
// Running images of processes: the machine their code is built for, whether an
// emulation layer translates it, and the memory history the process table lacks.

#include <cstdint>
#include <optional>
#include <string>

namespace velko::platform {

struct ProcessArchitecture {
    std::string
        machine;  // "arm64", "x86_64", "i386", "arm", …; "" when the executable cannot be read
    bool translated = false;  // runs under an emulation layer (Rosetta and the like)
    bool operator==(const ProcessArchitecture&) const = default;
};

struct MemoryHistory {
    uint64_t peakFootprint = 0;  // lifetime maximum physical footprint, bytes
    uint64_t pageIns = 0;        // pages read in from disk
    bool operator==(const MemoryHistory&) const = default;
};

class Executables {
public:
    virtual ~Executables() = default;
    // Nothing when the process has gone or the kernel will not describe it.
    virtual std::optional<ProcessArchitecture> processArchitecture(int32_t pid) = 0;
    // Nothing when the process has gone or its counters are refused to this caller.
    virtual std::optional<MemoryHistory> memoryHistory(int32_t pid) = 0;
    // Whether this machine is an Apple-silicon Mac.
    virtual bool appleSilicon() = 0;
};

}  // namespace velko::platform
