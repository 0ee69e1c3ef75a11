#include "platform/linux/LinuxProcessFiles.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

namespace velko::platform::linux {
namespace {

constexpr const char* fileNames[LinuxProcessFiles::fileCount] = {"stat", "status", "io",
                                                                 "schedstat"};

// The whole text of a procfs file from offset 0. The first read goes to the stack: most
// of these texts are far shorter than a page, and the string is made at their size.
std::optional<std::string> preadAll(int fd) {
    char first[4096];
    ssize_t n;
    do {
        n = ::pread(fd, first, sizeof first, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    std::string text(first, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof first) return text;  // these files come in one piece
    size_t used = text.size();
    for (;;) {
        text.resize(used * 2);
        n = ::pread(fd, text.data() + used, text.size() - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        used += static_cast<size_t>(n);
        if (n == 0 || used < text.size()) break;
    }
    text.resize(used);
    return text;
}

}  // namespace

LinuxProcessFiles::LinuxProcessFiles(const std::string& procRoot, size_t maxDescriptors)
    : procDir_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      maxDescriptors_(maxDescriptors) {}

LinuxProcessFiles::~LinuxProcessFiles() {
    for (auto& [pid, fds] : kept_)
        for (size_t f = 0; f < fileCount; ++f) close(fds[f], f);
    if (procDir_ >= 0) ::close(procDir_);
}

// What a long-running command (record, watch, serve) holds open besides kept files, at
// most, rounded up:
//   3    standard streams
//   4    the history database, its WAL and shared-memory files, a rollback journal
//   2    the log file and the helper's socket
//   1    the /proc directory the kept files are opened from
//   16   directory walks (/proc, /sys, package and desktop indexes), a few levels deep
//   40   serve's worker threads, each reading one file or socket at a time
//   34   serve's open connections (32) and its listening sockets
//   8    the terminal, inotify and event descriptors, name-service lookups
// = 108; the rest of the 160 is slack for a library that opens a file of its own.
static_assert(LinuxProcessFiles::reservedDescriptors >= 3 + 4 + 2 + 1 + 16 + 40 + 34 + 8);

size_t LinuxProcessFiles::maxDescriptorsFor(uint64_t softLimit) {
    return softLimit > reservedDescriptors ? static_cast<size_t>(softLimit - reservedDescriptors)
                                           : 0;
}

size_t LinuxProcessFiles::defaultMaxDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return maxDescriptorsFor(limit.rlim_cur);
}

bool LinuxProcessFiles::mayKeep(File file) const {
    if (keptDescriptors_ >= maxDescriptors_) return false;
    if (file == schedstat || !schedstatReadable_) return true;
    // Leave a place for the schedstat of every live process that has none kept yet.
    const size_t awaiting = liveProcesses_ > keptSchedstat_ ? liveProcesses_ - keptSchedstat_ : 0;
    return keptDescriptors_ + awaiting < maxDescriptors_;
}

int LinuxProcessFiles::open(int32_t pid, File file) const {
    if (procDir_ < 0) return -1;
    char relative[48];
    std::snprintf(relative, sizeof relative, "%d/%s", static_cast<int>(pid), fileNames[file]);
    return ::openat(procDir_, relative, O_RDONLY | O_CLOEXEC);
}

std::optional<uint32_t> LinuxProcessFiles::owner(int32_t pid) const {
    if (procDir_ < 0) return std::nullopt;
    char relative[16];
    std::snprintf(relative, sizeof relative, "%d", static_cast<int>(pid));
    struct stat st {};
    if (::fstatat(procDir_, relative, &st, 0) != 0) return std::nullopt;
    return static_cast<uint32_t>(st.st_uid);
}

void LinuxProcessFiles::close(int& fd, size_t file) {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    --keptDescriptors_;
    if (file == schedstat) --keptSchedstat_;
}

std::optional<std::string> LinuxProcessFiles::readOne(int32_t pid, File file, int& fd,
                                                      bool* reopened) {
    if (fd >= 0) {
        if (auto text = preadAll(fd)) return text;
        close(fd, file);  // bound to a process that has gone: the pid may be someone else's now
        if (reopened) *reopened = true;
    }
    int opened = open(pid, file);
    if (opened < 0) return std::nullopt;
    auto text = preadAll(opened);
    if (text && file == schedstat) schedstatReadable_ = true;
    if (text && mayKeep(file)) {
        fd = opened;
        ++keptDescriptors_;
        if (file == schedstat) ++keptSchedstat_;
    } else {
        ::close(opened);
    }
    return text;
}

LinuxProcessFiles::Texts LinuxProcessFiles::read(int32_t pid, Wanted wanted, bool* reopened) {
    Texts texts;
    std::lock_guard guard(lock_);
    auto it = kept_.find(pid);
    Descriptors scratch{-1, -1, -1, -1};
    Descriptors& fds = it != kept_.end() ? it->second : scratch;
    for (size_t f = 0; f < fileCount; ++f)
        if (wanted[f]) texts[f] = readOne(pid, static_cast<File>(f), fds[f], reopened);
    const bool anyKept = std::any_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
    if (it == kept_.end() && anyKept)
        kept_.emplace(pid, fds);
    else if (it != kept_.end() && !anyKept)
        kept_.erase(it);
    return texts;
}

void LinuxProcessFiles::release(int32_t pid, Wanted files) {
    std::lock_guard guard(lock_);
    auto it = kept_.find(pid);
    if (it == kept_.end()) return;
    for (size_t f = 0; f < fileCount; ++f)
        if (files[f]) close(it->second[f], f);
    if (std::all_of(it->second.begin(), it->second.end(), [](int fd) { return fd < 0; }))
        kept_.erase(it);
}

void LinuxProcessFiles::keepOnly(const std::unordered_set<int32_t>& alive) {
    std::lock_guard guard(lock_);
    liveProcesses_ = alive.size();
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (alive.count(it->first)) {
            ++it;
        } else {
            for (size_t f = 0; f < fileCount; ++f) close(it->second[f], f);
            it = kept_.erase(it);
        }
    }
}

size_t LinuxProcessFiles::keptProcesses() {
    std::lock_guard guard(lock_);
    return kept_.size();
}

size_t LinuxProcessFiles::keptDescriptors() {
    std::lock_guard guard(lock_);
    return keptDescriptors_;
}

}  // namespace velko::platform::linux
