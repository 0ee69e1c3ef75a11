#include "cvelko/velko.h"
#include "velko/SystemReaders.hpp"

namespace velko {

PowerReader::PowerReader() : ok_(velko_power_open() == 0) {}

PowerStats PowerReader::read() {
    if (!ok_) return PowerStats{};
    PowerSample sample = velko_power_read();
    if (sample.valid != 1) return PowerStats{};
    PowerStats s;
    s.cpuW = sample.cpu / 1000;
    s.gpuW = sample.gpu / 1000;
    s.aneW = sample.ane / 1000;
    s.dramW = sample.dram / 1000;
    s.valid = true;
    return s;
}

}  // namespace velko
