#pragma once
// Running external programs: an executable with arguments and environment, its output, exit status
// and a time-out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

// One child to start. The executable is a full path; nothing is looked up and no
// shell is involved, so every argument reaches the child exactly as given.
struct SpawnRequest {
    std::string executable;
    std::vector<std::string> arguments;              // after argv[0] (which is the executable)
    std::map<std::string, std::string> environment;  // the child's whole environment
    std::optional<std::string>
        input;  // written to standard input, then end of file; none: the null device
    bool mergeErrorOutput = false;  // standard error into the standard-output pipe
    double timeout = 0;             // seconds until the child must close its standard output
};

struct SpawnResult {
    enum class Outcome { exited, notStarted, timedOut };
    Outcome outcome = Outcome::notStarted;
    int32_t status = 0;  // exit status; 128 + signal number when a signal ended the child
    std::string output;  // raw bytes of standard output (with standard error when merged)
    std::string error;   // why the child could not be started
};

class Commands {
public:
    virtual ~Commands() = default;
    // Whether `path` names a regular file this process may execute.
    virtual bool isExecutable(const std::string& path) = 0;
    // This process's own environment.
    virtual std::map<std::string, std::string> environment() = 0;
    // Starts the child, drains its output while it runs and waits as the request says.
    // On time-out the child (and its process group) is asked to terminate and the call
    // returns at once; the child is reaped in the background.
    virtual SpawnResult spawn(const SpawnRequest& request) = 0;
};

}  // namespace velko::platform
