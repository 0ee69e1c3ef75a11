#pragma once
// A command runner that serves canned outputs per (program, arguments) and records
// every call, so parsers of external tools are tested on real-looking output.
//
//   auto commands = std::make_shared<fakes::FakeCommands>();
//   commands->respond("docker", {"ps", "--format", "{{json .}}"}, fakes::cannedFile(VELKO_FIXTURES
//   "/docker/ps.txt")); commands->respond("pmset", {"-g", "assertions"}, {.output = "...", .status
//   = 0}); platform::ScopedSystem scoped{[&](platform::System& s) { s.commands = commands; }};
//   ... Shell::run("docker", {...}) now answers from the table ...
//   EXPECT_EQ(commands->callsTo("docker").size(), 1u);
//
// A program registered by name ("docker") is executable in every search-path folder,
// so `Shell::which("docker")` finds the first of them; one registered by absolute path
// is executable there only. A call with no canned answer cannot be started (its error
// names the call), so a test sees at once which command line it did not expect.

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Commands.hpp"

namespace velko::fakes {

struct CannedRun {
    std::string output;                     // standard output
    std::string errorOutput;                // standard error; follows the output when merged
    int32_t status = 0;                     // exit status
    bool timesOut = false;                  // the child never closes its output in time
    std::optional<std::string> startError;  // the child cannot be started, for this reason
};

// A canned run whose standard output is the file's content (e.g. a fixture).
inline CannedRun cannedFile(const std::string& path, int32_t status = 0) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return CannedRun{text.str(), {}, status, false, std::nullopt};
}

struct RecordedCall {
    std::string executable;  // the full path the runner was asked to start
    std::string program;     // its last path component
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::optional<std::string> input;
    bool mergeErrorOutput = false;
    double timeout = 0;
};

class FakeCommands final : public platform::Commands {
public:
    // What `environment()` reports as this process's own environment.
    std::map<std::string, std::string> processEnvironment{{"PATH", "/usr/bin:/bin"},
                                                          {"HOME", "/home/tester"}};

    // Answers `program` called with exactly `arguments`.
    FakeCommands& respond(const std::string& program, std::vector<std::string> arguments,
                          CannedRun result) {
        std::lock_guard lock(mutex_);
        exact_[{program, std::move(arguments)}] = std::move(result);
        return *this;
    }
    // Answers `program` called with exactly `arguments`: the output, exit status 0.
    FakeCommands& respond(const std::string& program, std::vector<std::string> arguments,
                          std::string output) {
        return respond(program, std::move(arguments),
                       CannedRun{std::move(output), {}, 0, false, std::nullopt});
    }
    // Answers `program` whatever its arguments (an exact answer wins).
    FakeCommands& respondToAny(const std::string& program, CannedRun result) {
        std::lock_guard lock(mutex_);
        any_[program] = std::move(result);
        return *this;
    }
    // An executable file with no canned answers (for `which`).
    FakeCommands& addExecutable(const std::string& path) {
        std::lock_guard lock(mutex_);
        executables_.insert(path);
        return *this;
    }

    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Calls whose program (name or full path) is `program`.
    std::vector<RecordedCall> callsTo(const std::string& program) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedCall> out;
        for (const auto& c : calls_)
            if (c.program == program || c.executable == program) out.push_back(c);
        return out;
    }
    int executableChecks() const {
        std::lock_guard lock(mutex_);
        return executableChecks_;
    }

    bool isExecutable(const std::string& path) override {
        std::lock_guard lock(mutex_);
        ++executableChecks_;
        if (executables_.count(path)) return true;
        const std::string name = baseName(path);
        for (const auto& [key, result] : exact_)
            if (key.first == path || (key.first == name && !isAbsolute(key.first))) return true;
        for (const auto& [program, result] : any_)
            if (program == path || program == name) return true;
        return false;
    }

    std::map<std::string, std::string> environment() override {
        std::lock_guard lock(mutex_);
        return processEnvironment;
    }

    platform::SpawnResult spawn(const platform::SpawnRequest& request) override {
        std::lock_guard lock(mutex_);
        const std::string name = baseName(request.executable);
        calls_.push_back({request.executable, name, request.arguments, request.environment,
                          request.input, request.mergeErrorOutput, request.timeout});
        const CannedRun* canned = nullptr;
        if (auto it = exact_.find({request.executable, request.arguments}); it != exact_.end())
            canned = &it->second;
        else if (auto it = exact_.find({name, request.arguments}); it != exact_.end())
            canned = &it->second;
        else if (auto it = any_.find(request.executable); it != any_.end())
            canned = &it->second;
        else if (auto it = any_.find(name); it != any_.end())
            canned = &it->second;

        platform::SpawnResult result;
        if (!canned) {
            std::string line = "no canned answer for " + request.executable;
            for (const auto& a : request.arguments) line += " " + a;
            result.outcome = platform::SpawnResult::Outcome::notStarted;
            result.error = line;
            return result;
        }
        if (canned->startError) {
            result.outcome = platform::SpawnResult::Outcome::notStarted;
            result.error = *canned->startError;
        } else if (canned->timesOut) {
            result.outcome = platform::SpawnResult::Outcome::timedOut;
        } else {
            result.outcome = platform::SpawnResult::Outcome::exited;
            result.status = canned->status;
            result.output =
                request.mergeErrorOutput ? canned->output + canned->errorOutput : canned->output;
        }
        return result;
    }

private:
    static bool isAbsolute(const std::string& s) { return !s.empty() && s.front() == '/'; }
    static std::string baseName(const std::string& path) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::vector<std::string>>, CannedRun> exact_;
    std::map<std::string, CannedRun> any_;
    std::set<std::string> executables_;
    std::vector<RecordedCall> calls_;
    int executableChecks_ = 0;
};

}  // namespace velko::fakes
