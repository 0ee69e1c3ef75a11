/*
 * Finds command-line tools in a fixed list of directories, starts them with a matching environment
 * and hands back their output as valid UTF-8. Both run() and runWithStatus() resolve the name with
 * which(), build a request with spawnRequest() and pass it to the platform's spawner; json() sits
 * on top of run() and parses what it returns. They differ in how failure reaches the caller: an
 * empty optional from run() and json(), a negative status with a message from runWithStatus().
 */
#include "velko/Shell.hpp"

#include <unicode/unistr.h>

#include "platform/System.hpp"
#include "velko/Paths.hpp"

namespace velko::Shell {
namespace {

platform::Commands& commands() { return *platform::system().commands; }

}  // namespace

// Built on the first call and kept for the life of the process, so a home directory that changes
// later is not picked up. The order matters: which() takes the first match.
const std::vector<std::string>& searchPath() {
    static const std::vector<std::string> dirs = [] {
        const std::string home = paths::homeDirectory();
        return std::vector<std::string>{
            "/opt/homebrew/bin",
            "/usr/local/bin",
            // Homebrew on Linux: the shared prefix, then a user's own.
            "/home/linuxbrew/.linuxbrew/bin",
            home + "/.linuxbrew/bin",
            "/usr/bin",
            "/bin",
            "/usr/sbin",
            "/sbin",
            home + "/.local/bin",
            home + "/.orbstack/bin",
            "/Applications/Docker.app/Contents/Resources/bin",
        };
    }();
    return dirs;
}

// The inherited PATH stays in front and the search directories follow, so "/x/bin" becomes
// "/x/bin:/opt/homebrew/bin:...". Directories found in both are simply repeated.
std::map<std::string, std::string> environment() {
    auto env = commands().environment();
    std::string path;
    if (auto it = env.find("PATH"); it != env.end()) path = it->second;
    for (const auto& dir : searchPath()) path += ":" + dir;
    env["PATH"] = path;
    env["HOMEBREW_NO_AUTO_UPDATE"] = "1";
    env["HOMEBREW_NO_ENV_HINTS"] = "1";
    return env;
}

// An absolute path is only checked, not searched for. Other names are tried against searchPath()
// alone, without the inherited PATH: "brew" tests "/opt/homebrew/bin/brew" first.
std::optional<std::string> which(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto& runner = commands();
    if (name.front() == '/') {
        if (runner.isExecutable(name)) return name;
        return std::nullopt;
    }
    for (const auto& dir : searchPath()) {
        std::string candidate = dir + "/" + name;
        if (runner.isExecutable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string decodeUtf8(const std::string& bytes) {
    // Plain ASCII needs no work; it is most tools' whole output.
    bool ascii = true;
    // The bytes must be read as unsigned; where char is signed, 0x80 and above would be negative
    // and pass for ASCII.
    for (unsigned char c : bytes) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return bytes;
    std::string text;
    // The round trip through UTF-16 replaces malformed sequences with U+FFFD, so the result is
    // valid UTF-8 even if a tool's output was cut inside a character.
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(text);
    return text;
}

namespace {

// A run of `executable` with the tools' environment, bounded by `timeout` seconds.
platform::SpawnRequest spawnRequest(const std::string& executable,
                                    const std::vector<std::string>& arguments, double timeout) {
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = environment();
    request.timeout = timeout;
    return request;
}

}  // namespace

// A successful run that prints nothing gives an empty string, which is different from nullopt.
std::optional<std::string> run(const std::string& command,
                               const std::vector<std::string>& arguments, double timeout,
                               bool allowFailure, const std::optional<std::string>& stdinText) {
    auto executable = which(command);
    if (!executable) return std::nullopt;
    auto request = spawnRequest(*executable, arguments, timeout);
    request.input = stdinText;
    request.mergeErrorOutput = false;
    auto result = commands().spawn(request);
    if (result.outcome != platform::SpawnResult::Outcome::exited) return std::nullopt;
    if (result.status != 0 && !allowFailure) return std::nullopt;
    return decodeUtf8(result.output);
}

// Status -1 means not found or not started and -2 means timed out; in both cases the text is a
// message instead of tool output.
ShellResult runWithStatus(const std::string& command, const std::vector<std::string>& arguments,
                          double timeout) {
    auto executable = which(command);
    if (!executable) return {-1, command + " not found"};
    auto request = spawnRequest(*executable, arguments, timeout);
    request.mergeErrorOutput = true;
    auto result = commands().spawn(request);
    switch (result.outcome) {
        case platform::SpawnResult::Outcome::notStarted:
            return {-1, result.error};
        case platform::SpawnResult::Outcome::timedOut:
            return {-2, "Timed out"};
        case platform::SpawnResult::Outcome::exited:
            break;
    }
    return {result.status, decodeUtf8(result.output)};
}

std::optional<nlohmann::json> json(const std::string& command,
                                   const std::vector<std::string>& arguments, double timeout) {
    auto text = run(command, arguments, timeout, false, std::nullopt);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // A bare scalar such as 42 is valid JSON but is refused, so callers get an object or an array.
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
    return value;
}

}  // namespace velko::Shell
