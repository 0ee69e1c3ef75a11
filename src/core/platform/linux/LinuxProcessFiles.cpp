#include "platform/linux/LinuxProcessFiles.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

namespace velko::platform::linux {
namespace {

constexpr const char* fileNames[LinuxProcessFiles::fileCount] = {"stat", "status", "io",
                                                                 "schedstat"};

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

LinuxProcessFiles::LinuxProcessFiles(const std::string& procRoot, size_t maxDescriptors)
    : procDir_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      maxDescriptors_(maxDescriptors) {}

LinuxProcessFiles::~LinuxProcessFiles() {
    for (auto& [pid, fds] : kept_)
        for (int& fd : fds) close(fd);
    if (procDir_ >= 0) ::close(procDir_);
}

size_t LinuxProcessFiles::defaultMaxDescriptors() {
    constexpr size_t reserve = 1024;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    auto soft = static_cast<size_t>(limit.rlim_cur);
    return soft > reserve ? soft - reserve : 0;
}

int LinuxProcessFiles::open(int32_t pid, File file) const {
    if (procDir_ < 0) return -1;
    char relative[48];
    std::snprintf(relative, sizeof relative, "%d/%s", static_cast<int>(pid), fileNames[file]);
    return ::openat(procDir_, relative, O_RDONLY | O_CLOEXEC);
}

void LinuxProcessFiles::close(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    --keptDescriptors_;
}

std::optional<std::string> LinuxProcessFiles::readOne(int32_t pid, File file, int& fd,
                                                      bool* reopened) {
    if (fd >= 0) {
        if (auto text = preadAll(fd)) return text;
        close(fd);  // bound to a process that has gone: the pid may be someone else's now
        if (reopened) *reopened = true;
    }
    int opened = open(pid, file);
    if (opened < 0) return std::nullopt;
    auto text = preadAll(opened);
    if (text && keptDescriptors_ < maxDescriptors_) {
        fd = opened;
        ++keptDescriptors_;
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
        if (files[f]) close(it->second[f]);
    if (std::all_of(it->second.begin(), it->second.end(), [](int fd) { return fd < 0; }))
        kept_.erase(it);
}

void LinuxProcessFiles::keepOnly(const std::unordered_set<int32_t>& alive) {
    std::lock_guard guard(lock_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (alive.count(it->first)) {
            ++it;
        } else {
            for (int& fd : it->second) close(fd);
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
