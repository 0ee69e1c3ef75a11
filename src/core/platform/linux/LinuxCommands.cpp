// Children are started with posix_spawn from an argument vector (no shell), in a
// process group of their own so a time-out can end everything they started. Every
// descriptor but the three standard ones is closed in the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/LinuxSystem.hpp"

extern char** environ;

namespace velko::platform::linux {
namespace {

// How long a child asked to terminate after a time-out gets before it is killed.
constexpr auto terminationGrace = std::chrono::seconds(2);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe whose ends are close-on-exec and above the standard descriptors, so the
// child's dup2 onto 0, 1 and 2 never collides with them.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int& fd : fds) {
        if (fd < 3) {
            int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = lifted;
        }
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return readEnd && writeEnd;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int32_t exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int32_t reap(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return exitStatus(status);
        if (r < 0 && errno == EINTR) continue;
        return -1;  // someone else reaped it (SIGCHLD ignored)
    }
}

Fd openPidFd(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return Fd(fd >= 0 ? static_cast<int>(fd) : -1);
}

bool hasExited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == pid;
}

// After a time-out: the group was asked to terminate; whatever is left of it when the
// leader has gone, or after the grace period, is killed, and the leader is reaped.
void finishInBackground(pid_t pid, Fd pidFd) {
    auto work = [pid](Fd fd) {
        auto until = std::chrono::steady_clock::now() + terminationGrace;
        while (std::chrono::steady_clock::now() < until && !hasExited(pid)) {
            if (fd) {
                pollfd p{fd.get(), POLLIN, 0};
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ::kill(-pid, SIGKILL);
        reap(pid);
    };
    try {
        std::thread(work, std::move(pidFd)).detach();
    } catch (const std::system_error&) {
        work(Fd{});
    }
}

// Reads what is there; false once the other end is closed (or the pipe failed).
bool drain(int fd, std::string* sink) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (sink) sink->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Writes standard input while it can; SIGPIPE is blocked in this thread meanwhile so a
// child that stops reading ends the input instead of the process.
class InputWriter {
public:
    InputWriter(Fd fd, const std::string* text) : fd_(std::move(fd)), text_(text) {
        if (!text_ || text_->empty()) {
            fd_.reset();
            return;
        }
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previousMask_);
        masked_ = true;
    }
    ~InputWriter() {
        fd_.reset();
        if (masked_) pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    InputWriter(const InputWriter&) = delete;
    InputWriter& operator=(const InputWriter&) = delete;

    int fd() const { return fd_.get(); }
    bool open() const { return static_cast<bool>(fd_); }
    void write() {
        while (fd_ && written_ < text_->size()) {
            ssize_t n = ::write(fd_.get(), text_->data() + written_, text_->size() - written_);
            if (n > 0) {
                written_ += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                if (errno == EPIPE) {
                    timespec zero{};
                    sigtimedwait(&pipeSignal_, nullptr, &zero);
                }
                break;
            }
        }
        fd_.reset();  // all written, or the child is not reading: end of file
    }
    void close() { fd_.reset(); }

private:
    Fd fd_;
    const std::string* text_;
    size_t written_ = 0;
    sigset_t pipeSignal_{};
    sigset_t previousMask_{};
    bool masked_ = false;
};

int pollTimeout(std::chrono::steady_clock::time_point deadline, bool limited) {
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count() +
                1;
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

class LinuxCommands final : public Commands {
public:
    bool isExecutable(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        return ::access(path.c_str(), X_OK) == 0;
    }

    std::map<std::string, std::string> environment() override {
        std::map<std::string, std::string> env;
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view item(*entry);
            auto eq = item.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        }
        return env;
    }

    SpawnResult spawn(const SpawnRequest& request) override {
        SpawnResult result;
        Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
        if (!makePipe(outRead, outWrite) ||
            (!request.mergeErrorOutput && !makePipe(errRead, errWrite)) ||
            (request.input && !makePipe(inRead, inWrite))) {
            result.error = std::system_category().message(errno);
            return result;
        }

        SpawnAttributes sa;
        if (request.input)
            posix_spawn_file_actions_adddup2(&sa.actions, inRead.get(), 0);
        else
            posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&sa.actions, outWrite.get(), 1);
        posix_spawn_file_actions_adddup2(
            &sa.actions, request.mergeErrorOutput ? outWrite.get() : errWrite.get(), 2);
        posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

        // Own process group; no blocked or ignored signals inherited from this process.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setpgroup(&sa.attr, 0);
        posix_spawnattr_setsigmask(&sa.attr, &none);
        posix_spawnattr_setsigdefault(&sa.attr, &all);
        posix_spawnattr_setflags(
            &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> envStrings;
        envStrings.reserve(request.environment.size());
        for (const auto& [key, value] : request.environment)
            envStrings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings;
        argStrings.push_back(request.executable);
        argStrings.insert(argStrings.end(), request.arguments.begin(), request.arguments.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, request.executable.c_str(), &sa.actions, &sa.attr, argv.data(),
                               envp.data());
        outWrite.reset();
        errWrite.reset();
        inRead.reset();
        if (rc != 0) {
            result.error = std::system_category().message(rc);
            return result;
        }
        Fd pidFd = openPidFd(pid);

        setNonBlocking(outRead.get());
        if (errRead) setNonBlocking(errRead.get());
        if (inWrite) setNonBlocking(inWrite.get());
        InputWriter input(std::move(inWrite), request.input ? &*request.input : nullptr);

        // Until the child has closed its standard output and exited: its output collected,
        // its error output drained, its input fed as the pipe takes it. The time-out
        // bounds the output; the wait for the exit that follows has no limit. Without a
        // pidfd the exit is looked for every 20 ms once the output has closed.
        const bool limited = !(std::isinf(request.timeout) && request.timeout > 0);
        const double seconds =
            std::isnan(request.timeout) || request.timeout < 0 ? 0.0 : request.timeout;
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(limited ? std::min(seconds, 1e9) : 0.0));
        bool exited = false;
        for (;;) {
            if (!outRead && !pidFd) exited = hasExited(pid);
            if (!outRead && exited) break;
            int wait = outRead ? pollTimeout(deadline, limited) : -1;
            if (outRead && limited && wait == 0) {
                ::kill(-pid, SIGTERM);
                finishInBackground(pid, std::move(pidFd));
                result.outcome = SpawnResult::Outcome::timedOut;
                return result;
            }
            if (!outRead && !pidFd) wait = 20;
            pollfd fds[4];
            nfds_t n = 0;
            if (outRead) fds[n++] = {outRead.get(), POLLIN, 0};
            if (errRead) fds[n++] = {errRead.get(), POLLIN, 0};
            if (input.open()) fds[n++] = {input.fd(), POLLOUT, 0};
            if (pidFd && !exited) fds[n++] = {pidFd.get(), POLLIN, 0};
            int ready = ::poll(fds, n, wait);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            for (nfds_t i = 0; i < n; ++i) {
                if (!fds[i].revents) continue;
                if (outRead && fds[i].fd == outRead.get()) {
                    if (!drain(outRead.get(), &result.output)) outRead.reset();
                } else if (errRead && fds[i].fd == errRead.get()) {
                    if (!drain(errRead.get(), nullptr)) errRead.reset();
                } else if (input.open() && fds[i].fd == input.fd()) {
                    input.write();
                } else if (pidFd && fds[i].fd == pidFd.get()) {
                    exited = true;
                }
            }
        }
        input.close();
        result.outcome = SpawnResult::Outcome::exited;
        result.status = reap(pid);
        return result;
    }
};

}  // namespace

std::shared_ptr<Commands> makeCommands(const HostPaths&) {
    return std::make_shared<LinuxCommands>();
}

}  // namespace velko::platform::linux
