/*
 * Turns the text of /proc/diskstats into registry entries carrying byte totals. The overload that
 * takes paths reads the file, parseDiskStats makes the rows, and the other overload filters and
 * reshapes them. Lookups under /sys/block arrive as two callbacks, so parsing and filtering need
 * no file system.
 */
#include "platform/linux/LinuxDiskStats.hpp"

#include <charconv>
#include <filesystem>

#include "platform/linux/LinuxProcSys.hpp"

namespace velko::platform::linux {
namespace {}  // namespace

std::vector<DiskCounters> parseDiskStats(std::string_view text) {
    std::vector<DiskCounters> out;
    for (std::string_view line : lines(text)) {
        auto f = words(line);
        // Index 9 is the highest used below, so ten words are the minimum; a short line is skipped
        // without ending the parse.
        if (f.size() < 10) continue;
        uint64_t read = 0, written = 0;
        auto r = std::from_chars(f[5].data(), f[5].data() + f[5].size(), read);
        auto w = std::from_chars(f[9].data(), f[9].data() + f[9].size(), written);
        if (r.ec != std::errc() || w.ec != std::errc()) continue;
        // A row with 2048 sectors read gives 2048 * 512 = 1048576 bytes.
        out.push_back({std::string(f[2]), read * 512, written * 512});
    }
    return out;
}

std::vector<RegistryEntry> blockStorageDrivers(
    const std::vector<DiskCounters>& rows,
    const std::function<bool(const std::string&)>& isWholeDisk,
    const std::function<bool(const std::string&)>& isStacked) {
    std::vector<RegistryEntry> out;
    for (const auto& row : rows) {
        if (row.name.starts_with("loop") || row.name.starts_with("ram") ||
            row.name.starts_with("zram"))
            continue;
        // isStacked is asked only about names isWholeDisk has accepted.
        if (!isWholeDisk(row.name) || isStacked(row.name)) continue;
        RegistryEntry e;
        e.properties = {
            {"BSD Name", row.name},
            {"Statistics", {{"Bytes (Read)", row.bytesRead}, {"Bytes (Write)", row.bytesWritten}}}};
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<RegistryEntry> blockStorageDrivers(const HostPaths& paths) {
    const std::string text = readFile(paths.proc + "/diskstats");
    namespace fs = std::filesystem;
    auto sysBlock = fs::path(paths.sys) / "block";
    return blockStorageDrivers(
        parseDiskStats(text),
        [&](const std::string& name) {
            std::error_code ec;
            return fs::exists(sysBlock / name, ec);
        },
        [&](const std::string& name) {
            std::error_code ec;
            auto slaves = sysBlock / name / "slaves";
            // An empty slaves directory means a plain disk; a missing one also counts as not
            // stacked.
            return fs::is_directory(slaves, ec) && !fs::is_empty(slaves, ec);
        });
}

}  // namespace velko::platform::linux
