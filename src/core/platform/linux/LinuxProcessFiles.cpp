#include "platform/linux/LinuxProcessFiles.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace velko::platform::linux {
namespace {

constexpr const char* fileNames[LinuxProcessFiles::fileCount] = {"stat", "status", "io"};

void closeAll(std::array<int, LinuxProcessFiles::fileCount>& fds) {
    for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// The whole text of a procfs file from offset 0.
std::optional<std::string> preadAll(int fd) {
    std::string text(4096, '\0');
    size_t used = 0;
    for (;;) {
        ssize_t n = ::pread(fd, text.data() + used, text.size() - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        used += static_cast<size_t>(n);
        if (n == 0 || used < text.size()) break;  // these files come in one piece
        text.resize(text.size() * 2);
    }
    text.resize(used);
    return text;
}

}  // namespace

LinuxProcessFiles::LinuxProcessFiles(const std::string& procRoot, size_t maxProcesses)
    : procDir_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), maxProcesses_(maxProcesses) {}

LinuxProcessFiles::~LinuxProcessFiles() {
    for (auto& [pid, fds] : kept_) closeAll(fds);
    if (procDir_ >= 0) ::close(procDir_);
}

size_t LinuxProcessFiles::defaultMaxProcesses() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<size_t>(limit.rlim_cur) / 4 / fileCount;
}

int LinuxProcessFiles::open(int32_t pid, File file) const {
    if (procDir_ < 0) return -1;
    std::string relative = std::to_string(pid) + "/" + fileNames[file];
    return ::openat(procDir_, relative.c_str(), O_RDONLY | O_CLOEXEC);
}

std::optional<std::string> LinuxProcessFiles::readOne(int32_t pid, File file, int& fd, bool keep) {
    if (fd >= 0) {
        if (auto text = preadAll(fd)) return text;
        ::close(fd);  // bound to a process that has gone: the pid may be someone else's now
        fd = -1;
    }
    fd = open(pid, file);
    if (fd < 0) return std::nullopt;
    auto text = preadAll(fd);
    if (!text || !keep) {
        ::close(fd);
        fd = -1;
    }
    return text;
}

LinuxProcessFiles::Texts LinuxProcessFiles::read(int32_t pid, std::array<bool, fileCount> wanted) {
    Texts texts;
    std::lock_guard guard(lock_);
    auto it = kept_.find(pid);
    const bool keep = it != kept_.end() || kept_.size() < maxProcesses_;
    Descriptors scratch{-1, -1, -1};
    Descriptors& fds = it != kept_.end() ? it->second : keep ? kept_.emplace(pid, scratch).first->second : scratch;
    for (size_t f = 0; f < fileCount; ++f)
        if (wanted[f]) texts[f] = readOne(pid, static_cast<File>(f), fds[f], keep);
    if (keep && std::all_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) kept_.erase(pid);
    return texts;
}

void LinuxProcessFiles::keepOnly(const std::vector<int32_t>& live) {
    std::unordered_set<int32_t> alive(live.begin(), live.end());
    std::lock_guard guard(lock_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (alive.count(it->first)) {
            ++it;
        } else {
            closeAll(it->second);
            it = kept_.erase(it);
        }
    }
}

size_t LinuxProcessFiles::keptProcesses() {
    std::lock_guard guard(lock_);
    return kept_.size();
}

}  // namespace velko::platform::linux
