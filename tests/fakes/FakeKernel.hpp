/*
 * Serves kernel values and host statistics straight from public fields that a test sets. Optional
 * fields start unset and are returned as they are, so an untouched fake reports those statistics
 * as unavailable, while boot time and page size always have a value.
 */
#pragma once
// Kernel values and host statistics set by the test.

#include <map>

#include "platform/Kernel.hpp"

namespace velko::fakes {

class FakeKernel final : public platform::Kernel {
public:
    std::map<std::string, int64_t> ints;
    std::map<std::string, std::string> strings;
    std::optional<platform::SwapUsage> swap;
    std::optional<std::vector<platform::CPUTicks>> ticks;
    std::optional<std::array<double, 3>> load;
    int64_t boot = 0;
    std::optional<platform::VMStatistics> vm;
    uint64_t page = 16384;
    int tickQueries = 0;

    std::optional<int64_t> intValue(const std::string& name) override {
        auto it = ints.find(name);
        if (it == ints.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> stringValue(const std::string& name) override {
        auto it = strings.find(name);
        // An empty string counts as unset, unlike intValue(), where a stored 0 is returned as a
        // value.
        if (it == strings.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    std::optional<platform::SwapUsage> swapUsage() override { return swap; }
    std::optional<std::vector<platform::CPUTicks>> cpuTicks() override {
        // Counted even when `ticks` is unset, so failed readings show in the total too.
        ++tickQueries;
        return ticks;
    }
    std::optional<std::array<double, 3>> loadAverage() override { return load; }
    int64_t bootTime() override { return boot; }
    std::optional<platform::VMStatistics> vmStatistics() override { return vm; }
    uint64_t pageSize() override { return page; }
};

}  // namespace velko::fakes
