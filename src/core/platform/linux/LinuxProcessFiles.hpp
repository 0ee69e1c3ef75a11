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
#include <unordered_set>
#include <vector>

namespace velko::platform::linux {

class LinuxProcessFiles {
public:
    enum File : uint8_t { stat, status, io, schedstat };
    static constexpr size_t fileCount = 4;
    using Texts = std::array<std::optional<std::string>, fileCount>;
    using Wanted = std::array<bool, fileCount>;

    // `maxDescriptors` bounds the descriptors kept open across all processes; beyond it
    // files are opened and closed on each read. A tight budget goes to schedstat first:
    // it is the one file read every tick for every process (a quiet process is answered
    // from it alone), so once the live processes are known (`keepOnly`) stat, status and
    // io are kept only from what is left after one schedstat for each of them.
    LinuxProcessFiles(const std::string& procRoot, size_t maxDescriptors);
    ~LinuxProcessFiles();
    LinuxProcessFiles(const LinuxProcessFiles&) = delete;
    LinuxProcessFiles& operator=(const LinuxProcessFiles&) = delete;

    // The texts of the files `wanted` names; a file that cannot be read (gone, refused)
    // is nothing. `reopened` (when given) is set when a kept descriptor no longer
    // answered, i.e. the pid now names another process than at the last read.
    Texts read(int32_t pid, Wanted wanted, bool* reopened = nullptr);

    // The owner of the process's folder: its effective user, or root while the process
    // may not be inspected (the kernel's rule for every file under it). Nothing when
    // the process is gone.
    std::optional<uint32_t> owner(int32_t pid) const;

    // Closes the kept descriptors of `files` of one process (the others stay).
    void release(int32_t pid, Wanted files);

    // Closes the files of every process not in `alive`, which is taken as the set of
    // live processes the budget is planned for.
    void keepOnly(const std::unordered_set<int32_t>& alive);

    // Processes with at least one kept descriptor, and the descriptors kept.
    size_t keptProcesses();
    size_t keptDescriptors();

    // Descriptors the program needs besides kept files, counted from what a long-running
    // command holds at once (see the definition).
    static constexpr size_t reservedDescriptors = 160;

    // The budget for this process: its descriptor limit less `reservedDescriptors`.
    static size_t defaultMaxDescriptors();
    static size_t maxDescriptorsFor(uint64_t softLimit);

private:
    using Descriptors = std::array<int, fileCount>;

    std::optional<std::string> readOne(int32_t pid, File file, int& fd, bool* reopened);
    int open(int32_t pid, File file) const;
    void close(int& fd, size_t file);
    bool mayKeep(File file) const;

    int procDir_ = -1;
    size_t maxDescriptors_;
    size_t keptDescriptors_ = 0;
    size_t keptSchedstat_ = 0;
    size_t liveProcesses_ = 0;
    bool schedstatReadable_ = false;  // a kernel without schedstats leaves no room for it
    std::mutex lock_;
    std::unordered_map<int32_t, Descriptors> kept_;
};

}  // namespace velko::platform::linux
