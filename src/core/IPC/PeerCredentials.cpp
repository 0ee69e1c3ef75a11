#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "IPC/Socket.hpp"
#include "velko/IPC.hpp"

// Older C library headers lack the option although the running kernel may have it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velko {

namespace ipc_detail {

// Linux reports the connecting process through the socket's peer credentials.
int32_t peerProcess(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    if (size != sizeof(credentials)) return 0;
    return static_cast<int32_t>(credentials.pid);
}

}  // namespace ipc_detail

namespace IPC {

namespace {

std::string procPath(int32_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Clock ticks since boot, on the clock /proc/PID/stat start times count from.
uint64_t ticksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long hz = ::sysconf(_SC_CLK_TCK);
    const uint64_t perSecond = hz > 0 ? static_cast<uint64_t>(hz) : 100;
    return static_cast<uint64_t>(now.tv_sec) * perSecond +
           static_cast<uint64_t>(now.tv_nsec) * perSecond / 1'000'000'000ULL;
}

}  // namespace

std::optional<FileId> fileId(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::optional<uint64_t> processStartTime(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string stat = readSmallFile(procPath(pid, "stat"));
    // The name in parentheses may hold anything, spaces and ")" included: the
    // fields start after the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 22 of the file is the start time; after ")" the state is field 3.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

Peer::~Peer() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

Peer::Peer(Peer&& other) noexcept
    : clearance(other.clearance),
      pid_(other.pid_),
      uid_(other.uid_),
      gid_(other.gid_),
      pidfd_(other.pidfd_),
      startTime_(other.startTime_) {
    other.pidfd_ = -1;
}

Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        clearance = other.clearance;
        pid_ = other.pid_;
        uid_ = other.uid_;
        gid_ = other.gid_;
        pidfd_ = other.pidfd_;
        startTime_ = other.startTime_;
        other.pidfd_ = -1;
    }
    return *this;
}

Peer Peer::of(int socket) {
    Peer peer;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials))
        return peer;
    peer.pid_ = static_cast<int32_t>(credentials.pid);
    peer.uid_ = credentials.uid;
    peer.gid_ = credentials.gid;

    // The kernel's pidfd names the process that connected, whatever its pid names later.
    int pidfd = -1;
    size = sizeof(pidfd);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 &&
        size == sizeof(pidfd) && pidfd >= 0) {
        peer.pidfd_ = pidfd;
        return peer;
    }
    // Without one: the pid's start time, which must not be later than now (a process
    // started after the connection arrived cannot be the one that made it).
    const auto started = processStartTime(peer.pid_);
    if (started && *started <= ticksSinceBoot()) peer.startTime_ = *started;
    return peer;
}

Peer Peer::byStartTime(int32_t pid, uint32_t uid, uint32_t gid, uint64_t startTime) {
    Peer peer;
    peer.pid_ = pid;
    peer.uid_ = uid;
    peer.gid_ = gid;
    peer.startTime_ = startTime;
    return peer;
}

bool Peer::sameProcess() const {
    if (pid_ <= 0) return false;
    if (pidfd_ >= 0) {
        // Signal 0 checks that the pinned process still exists; once it has exited
        // its pid may name another process, and the pin says so.
        return ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0;
    }
    if (startTime_ == 0) return false;
    return processStartTime(pid_) == startTime_;
}

std::optional<FileId> Peer::executable() const {
    if (pid_ <= 0) return std::nullopt;
    // stat follows the link to the running image itself: the file as the kernel
    // mapped it, not a path that a mount namespace could show differently.
    return fileId(procPath(pid_, "exe"));
}

std::optional<std::vector<uint32_t>> Peer::groups() const {
    if (pid_ <= 0) return std::nullopt;
    const std::string status = readSmallFile(procPath(pid_, "status"));
    const size_t at = status.find("\nGroups:");
    if (at == std::string::npos) return std::nullopt;
    const size_t end = status.find('\n', at + 1);
    std::istringstream list(
        status.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8));
    std::vector<uint32_t> out;
    uint32_t gid;
    while (list >> gid) out.push_back(gid);
    return out;
}

}  // namespace IPC

}  // namespace velko
