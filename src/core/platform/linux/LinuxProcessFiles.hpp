#pragma once
// The /proc/PID files a sampling tick reads, kept open between ticks.
//
// procfs builds a file's text afresh on every read from offset 0, so a kept descriptor
// answers each tick with one pread instead of an open, a read and a close (the open
// and close cost more than the read). A descriptor stays bound to the process it was
// opened on: once that process is gone its reads fail, and the pid's files are opened
// again, which also follows a pid the kernel gave to a new process.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velko::platform::linux {

class LinuxProcessFiles {
public:
    enum File : uint8_t { stat, status, io };
    static constexpr size_t fileCount = 3;
    using Texts = std::array<std::optional<std::string>, fileCount>;

    // `maxProcesses` bounds the descriptors kept (three per process); beyond it files
    // are opened and closed on each read.
    LinuxProcessFiles(const std::string& procRoot, size_t maxProcesses);
    ~LinuxProcessFiles();
    LinuxProcessFiles(const LinuxProcessFiles&) = delete;
    LinuxProcessFiles& operator=(const LinuxProcessFiles&) = delete;

    // The texts of the process's stat, status and io files (`wanted` says which); a file
    // that cannot be read (gone, refused) is nothing. `io` is only read when asked.
    Texts read(int32_t pid, std::array<bool, fileCount> wanted);

    // Closes the files of every process not in `live`.
    void keepOnly(const std::vector<int32_t>& live);

    // Processes whose files are kept open.
    size_t keptProcesses();

    // The bound for this process: a quarter of its descriptor limit, three per process.
    static size_t defaultMaxProcesses();

private:
    using Descriptors = std::array<int, fileCount>;

    std::optional<std::string> readOne(int32_t pid, File file, int& fd, bool keep);
    int open(int32_t pid, File file) const;

    int procDir_ = -1;
    size_t maxProcesses_;
    std::mutex lock_;
    std::unordered_map<int32_t, Descriptors> kept_;
};

}  // namespace velko::platform::linux
