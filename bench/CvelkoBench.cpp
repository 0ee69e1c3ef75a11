// Cost of the hardware layer's calls against the SMC emulator and a sysfs
// tree, as the sensor reader makes them: one key read per kept temperature
// key, a full key enumeration at start-up, a write per fan command.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cvelko/velko.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory; empty when none can be made.
fs::path makeTempFolder(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

void removeTempFolder(const fs::path& folder) {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
}

// A machine of 240 keys: two fans and temperature sensors in flt, like an
// Apple-silicon laptop (real ones list well over a thousand keys).
class EmulatedMachine {
public:
    EmulatedMachine() {
        folder_ = makeTempFolder("cvelko-bench");
        if (folder_.empty()) return;
        file_ = folder_ / "machine.json";
        std::ofstream out(file_);
        out << "{\"keys\": [\n";
        out << R"({"key": "FNum", "type": "ui8 ", "bytes": "02"})";
        for (int fan = 0; fan < 2; ++fan)
            for (const char* suffix : {"Ac", "Mn", "Mx", "Tg"})
                out << ",\n"
                    << R"({"key": "F)" << fan << suffix
                    << R"(", "type": "flt ", "bytes": "00009644"})";
        out << ",\n"
            << R"({"key": "F0Md", "type": "ui8 ", "bytes": "00"})";
        out << ",\n"
            << R"({"key": "F1Md", "type": "ui8 ", "bytes": "00"})";
        for (int i = 0; i < 229; ++i) {
            char key[5];
            std::snprintf(key, sizeof key, "T%c%02X", "peg"[i % 3], i);
            out << ",\n"
                << R"({"key": ")" << key << R"(", "type": "flt ", "bytes": "9A996142"})";
        }
        out << "\n]}\n";
        out.close();
        velko_configure(nullptr, file_.c_str());
    }
    ~EmulatedMachine() {
        velko_configure(nullptr, nullptr);
        removeTempFolder(folder_);
    }

private:
    fs::path folder_;
    fs::path file_;
};

void BM_SmcReadKey(benchmark::State& state) {
    EmulatedMachine machine;
    SMCValue value;
    for (auto _ : state) {
        if (velko_smc_read("Tp00", &value) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(velko_smc_decode(&value));
    }
}
BENCHMARK(BM_SmcReadKey);

void BM_SmcEnumerateKeys(benchmark::State& state) {
    EmulatedMachine machine;
    char key[5];
    for (auto _ : state) {
        const uint32_t n = velko_smc_key_count();
        for (uint32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(velko_smc_key_at(i, key));
        state.counters["keys"] = n;
    }
}
BENCHMARK(BM_SmcEnumerateKeys)->Unit(benchmark::kMicrosecond);

// Every write rewrites the key file under its lock.
void BM_SmcWriteKey(benchmark::State& state) {
    EmulatedMachine machine;
    float rpm = 1200;
    uint8_t bytes[4];
    for (auto _ : state) {
        rpm += 1;
        std::memcpy(bytes, &rpm, 4);
        if (velko_smc_write("F0Tg", bytes, 4) != 0) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_SmcWriteKey)->Unit(benchmark::kMicrosecond);

// A desktop's worth of hwmon sensors: four chips of eight temperatures.
void BM_HidTemperatures(benchmark::State& state) {
    const fs::path root = makeTempFolder("cvelko-bench-sys");
    if (root.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    for (int chip = 0; chip < 4; ++chip) {
        const fs::path dir = root / "class/hwmon" / ("hwmon" + std::to_string(chip));
        fs::create_directories(dir);
        std::ofstream(dir / "name") << (chip == 0   ? "k10temp"
                                        : chip == 1 ? "amdgpu"
                                                    : "nvme")
                                    << "\n";
        for (int t = 1; t <= 8; ++t) {
            std::ofstream(dir / ("temp" + std::to_string(t) + "_input")) << 40000 + t * 250 << "\n";
            std::ofstream(dir / ("temp" + std::to_string(t) + "_label")) << "Sensor " << t << "\n";
        }
    }
    velko_configure(root.c_str(), nullptr);
    static char names[128 * 64];
    static double values[128];
    for (auto _ : state) benchmark::DoNotOptimize(velko_hid_temperatures(names, 64, values, 128));
    velko_configure(nullptr, nullptr);
    removeTempFolder(root);
}
BENCHMARK(BM_HidTemperatures)->Unit(benchmark::kMicrosecond);

// The desktop's Super-I/O fan chip (five fans) as SMC keys: every read looks at the
// tree afresh. One key, and every fan key a sensor reading asks for.
class SysfsMachine {
public:
    SysfsMachine() {
        folder_ = makeTempFolder("cvelko-bench-fans");
        if (folder_.empty()) return;
        std::error_code ec;
        fs::copy(std::string(VELKO_FIXTURES) + "/linux/desktop-nct6775-fans/sys", folder_ / "sys",
                 fs::copy_options::recursive, ec);
        ok_ = !ec;
        velko_configure((folder_ / "sys").c_str(), nullptr);
    }
    ~SysfsMachine() {
        velko_configure(nullptr, nullptr);
        removeTempFolder(folder_);
    }
    bool ok() const { return ok_; }

private:
    fs::path folder_;
    bool ok_ = false;
};

void BM_SysfsReadFanKey(benchmark::State& state) {
    SysfsMachine machine;
    if (!machine.ok()) return state.SkipWithError("no fixture copy");
    SMCValue value;
    for (auto _ : state) {
        if (velko_smc_read("F1Ac", &value) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(velko_smc_decode(&value));
    }
}
BENCHMARK(BM_SysfsReadFanKey)->Unit(benchmark::kMicrosecond);

void BM_SysfsReadEveryFanKey(benchmark::State& state) {
    SysfsMachine machine;
    if (!machine.ok()) return state.SkipWithError("no fixture copy");
    SMCValue value;
    for (auto _ : state) {
        for (int fan = 0; fan < 5; ++fan)
            for (const char* suffix : {"ID", "Ac", "Mn", "Mx", "Tg", "Md"}) {
                const std::string key = "F" + std::to_string(fan) + suffix;
                benchmark::DoNotOptimize(velko_smc_read(key.c_str(), &value));
            }
    }
}
BENCHMARK(BM_SysfsReadEveryFanKey)->Unit(benchmark::kMicrosecond);

}  // namespace
