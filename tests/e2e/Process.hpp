#pragma once
// Starting the project's binaries from end-to-end tests: a child with its output in
// files, signalled and waited for with a limit.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velko::e2e {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until `ready` holds, checking every few milliseconds, for at most `limit`.
template <typename Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Process {
public:
    // Starts `program` with `args`; standard output and error go to the given files.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& outFile, const std::string& errFile) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void signal(int signo) const {
        if (pid_ > 0 && !status_) ::kill(pid_, signo);
    }

    // The exit status once the child has exited (−1 when a signal ended it), or
    // nothing if it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (status_) return status_;
        if (pid_ <= 0) return std::nullopt;
        eventually(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return true;
            },
            limit);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Outcome {
    std::optional<int> status;
    std::string out, err;
};

// Runs `program` to its end (at most `limit`) and collects what it printed.
inline Outcome run(const std::string& program, const std::vector<std::string>& args,
                   const std::string& scratch,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string out = scratch + "/run.out", err = scratch + "/run.err";
    Outcome outcome;
    {
        Process child(program, args, out, err);
        outcome.status = child.wait(limit);
    }
    outcome.out = slurp(out);
    outcome.err = slurp(err);
    return outcome;
}

}  // namespace velko::e2e
