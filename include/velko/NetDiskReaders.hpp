#pragma once
// Network and disk rates from the kernel's cumulative byte counters, the primary
// interface, and the mounted volumes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Models.hpp"

namespace velko {

// Rates of two cumulative byte counters between one reading and the next. The first
// reading, one at the same instant as the last, and a counter that went back (reset)
// give 0.
class CounterRates {
public:
    // Bytes per second of each counter since the previous reading.
    std::pair<double, double> update(uint64_t first, uint64_t second, Instant now);

private:
    uint64_t first_ = 0;
    uint64_t second_ = 0;
    std::optional<Instant> last_;
};

class NetworkReader {
public:
    NetworkReader() = default;
    NetworkStats read();
    // (bytes in, bytes out) over every non-loopback interface.
    static std::pair<uint64_t, uint64_t> counters();

    // The user-visible name of an interface, cached for the reader's life.
    std::string displayName(const std::string& bsdName);
    // The first IPv4 address of an interface as numeric text, or "".
    static std::string address(const std::string& bsdName);

    // Reads between two looks at the primary interface's address: an address changes
    // rarely and the look lists every address of the machine. A change of the primary
    // interface looks again at once.
    static constexpr int addressReads = 5;

private:
    CounterRates rates_;
    std::map<std::string, std::string> nameCache_;
    std::string addressInterface_;
    std::string address_;
    int addressAge_ = 0;
};

class DiskReader {
public:
    DiskReader() = default;
    DiskStats read();
    // (bytes read, bytes written) over every block-storage driver.
    static std::pair<uint64_t, uint64_t> ioCounters();
    // The filtered, sorted volume list, built fresh; `unlisted`, when given, gets the
    // mount points it leaves out (the kernel's and memory file systems) from the same read.
    static std::vector<VolumeInfo> volumes(std::vector<std::string>* unlisted = nullptr);

private:
    CounterRates rates_;
    std::optional<std::pair<Instant, std::vector<VolumeInfo>>> lastVolumes_;
};

}  // namespace velko
