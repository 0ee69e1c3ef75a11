#pragma once
// What one process is: identity and family, executable and bundle, architecture,
// owner, code signature, resource totals, listening ports and open files, working
// directory and the bundle's Info.plist, gathered on demand into `ProcessDetails`.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Models.hpp"
#include "velko/Record.hpp"

namespace velko {

// One TCP socket of a process with the bytes that went through it since it opened.
struct ProcessConnection {
    std::string localAddress;
    int localPort = 0;
    std::string remoteAddress;
    int remotePort = 0;
    std::string state;  // "ESTABLISHED", "LISTEN", …
    uint64_t received = 0;
    uint64_t sent = 0;

    bool operator==(const ProcessConnection&) const = default;
};

VELKO_JSON(ProcessConnection);

struct ProcessDetails {
    int32_t pid = 0;
    int32_t ppid = 0;
    std::string parentName;
    std::string name;
    std::string executable;  // "" when unreadable
    std::string architecture;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string user;
    std::optional<std::string> bundleID;
    std::optional<std::string> version;
    std::optional<std::string> bundlePath;
    Instant startTime = 0;
    std::string signature;
    std::string teamID;
    bool hardenedRuntime = false;
    bool sandboxed = false;
    std::map<std::string, std::string> entitlements;
    double cpuUser = 0;    // seconds
    double cpuSystem = 0;  // seconds
    uint64_t memory = 0;
    uint64_t peakMemory = 0;
    int64_t threads = 0;
    uint64_t pageIns = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    std::vector<int> listeningPorts;     // ascending, no repeats
    std::vector<std::string> openFiles;  // descriptor order
    std::vector<int32_t> children;
    std::string launchedBy;
    std::optional<std::string> workingDirectory;
    std::map<std::string, std::string> infoPlist;
    // The service unit, app scope or container the process runs in, where the
    // platform's service manager keeps one ("NetworkManager.service").
    std::optional<std::string> unit;
    // Its TCP sockets in descriptor order, where the system shows their counters.
    std::vector<ProcessConnection> connections;
    // The kind of sandbox the process runs in where the platform has sandboxes of its
    // own kinds ("Flatpak", "Snap").
    std::optional<std::string> sandbox;

    bool operator==(const ProcessDetails&) const = default;
};

VELKO_JSON(ProcessDetails);

// Stateless; every call queries the system afresh. Run off interactive threads.
namespace Inspector {

// The code-signature summary of an executable or bundle.
struct Signature {
    // The signer, the OS's own words for its files ("Apple (macOS)"), the package the
    // file came from ("Package bash 5.2.15-2"), "Ad hoc", "Unsigned" or "Unknown".
    std::string summary = "Unknown";
    std::string team;
    bool hardened = false;
    bool sandboxed = false;
    std::map<std::string, std::string> entitlements;

    bool operator==(const Signature&) const = default;
};

// The most open-file lines the text report shows.
inline constexpr size_t reportedFilesLimit = 200;
// The most connection lines the text report shows.
inline constexpr size_t reportedConnectionsLimit = 200;

// Nothing when the process has gone or cannot be described. `all` is the latest
// process sample: children and the responsible process are looked up there.
std::optional<ProcessDetails> details(int32_t pid, const std::vector<ProcessSample>& all);
// The assembly step, given the process's parent, owner and start.
ProcessDetails makeDetails(int32_t pid, int32_t ppid, uint32_t uid, Instant start,
                           const std::vector<ProcessSample>& all);
// The plain-text report, one fact per line.
std::string text(const ProcessDetails& details);
Signature signature(const std::string& path);
// "Apple" for native code on Apple silicon, "Intel (Rosetta)" for translated code,
// the machine's own name ("x86_64", …) for native code elsewhere, or "Unknown".
std::string architecture(int32_t pid);

}  // namespace Inspector
}  // namespace velko
