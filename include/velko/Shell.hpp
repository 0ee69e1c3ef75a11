#pragma once
// The one way the library runs other programs: a fixed search path, a fixed
// environment, captured output and a time-out, so no caller waits on a hung tool.
// Arguments are passed to the program as they are; no shell is involved.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velko {

// What `Shell::runWithStatus` gives back.
struct ShellResult {
    int32_t status = 0;  // the exit status; -1 not found or not started; -2 timed out
    std::string output;  // standard output and standard error, interleaved as written
    bool operator==(const ShellResult&) const = default;
};

namespace Shell {

// Where programs are looked for, in order; built once on first use.
const std::vector<std::string>& searchPath();

// The children's whole environment: this process's own, with PATH extended by the
// search path and Homebrew's auto-update and hints turned off. Rebuilt on every call.
std::map<std::string, std::string> environment();

// The full path of an executable: an absolute path is checked as it is, any other
// name is looked for on `searchPath` only (never on this process's PATH).
std::optional<std::string> which(const std::string& name);

// Standard output (invalid UTF-8 replaced) when the program exits with 0, or with any
// status when `allowFailure`; none when not found, not started, failed or timed out.
// Standard error is drained and discarded.
std::optional<std::string> run(const std::string& command,
                               const std::vector<std::string>& arguments = {},
                               double timeout = 30.0, bool allowFailure = false,
                               const std::optional<std::string>& stdinText = std::nullopt);

// The exit status and the combined output, whatever the status. Not found:
// (-1, command + " not found"); not started: (-1, the system's reason); time-out: (-2, "Timed
// out").
ShellResult runWithStatus(const std::string& command,
                          const std::vector<std::string>& arguments = {}, double timeout = 30.0);

// `run` parsed as JSON whose top level is an object or an array; none on any failure.
std::optional<nlohmann::json> json(const std::string& command,
                                   const std::vector<std::string>& arguments = {},
                                   double timeout = 30.0);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decodeUtf8(const std::string& bytes);

}  // namespace Shell
}  // namespace velko
