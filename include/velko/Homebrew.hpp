#pragma once
// A one-call snapshot of the user's Homebrew installation (formulae and casks with
// sizes, updates and when their programs last ran; services; what cleanup would
// free), and running arbitrary brew commands. All work goes through the shell runner.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Models.hpp"
#include "velko/Record.hpp"

namespace velko {

// One installed formula or cask.
struct BrewPackage {
    std::string name;     // formula name or cask token
    std::string version;  // installed version, "" when unknown
    std::string desc;
    bool isCask = false;
    bool installedOnRequest = false;        // always true for a cask
    uint64_t size = 0;                      // bytes of the formula's Cellar folder; 0 for a cask
    std::string lastRun;                    // "Running now", "Today", …; "—" for a cask
    std::optional<std::string> outdatedTo;  // the newer version, when there is one

    // "cask:" + name for a cask, the bare name for a formula.
    std::string id() const;
    bool operator==(const BrewPackage&) const = default;
};

// One Homebrew service; identified by `name`.
struct BrewService {
    std::string name;
    std::string status = "none";  // "started", "stopped", "error", …
    std::string user;

    bool operator==(const BrewService&) const = default;
};

// The whole snapshot.
struct BrewState {
    bool available = false;
    std::vector<BrewPackage> packages;  // largest first; casks (size 0) last in Homebrew's order
    std::vector<BrewService> services;
    std::string cleanupSize;  // as printed, e.g. "1.2GB"
    int64_t cleanupItems = 0;
    Instant updated = currentInstant();

    // The packages with a newer version, in `packages` order.
    std::vector<BrewPackage> outdated() const;
    bool operator==(const BrewState&) const = default;
};

VELKO_JSON(BrewPackage);
VELKO_JSON(BrewService);
VELKO_JSON(BrewState);

namespace Homebrew {

// `brew` can be found on the shell runner's search path.
bool available();
// The folder above the `bin` that holds the `brew` found on the search path
// ("/opt/homebrew", "/home/linuxbrew/.linuxbrew", …); "/usr/local" when there is none.
std::string prefix();

// The snapshot. `running` are the processes of the latest sample, `lastSeen` maps a
// formula name to when its program was last seen running (kept by the caller).
// Blocks for the four brew runs; call it off any interactive thread, one call at a time.
BrewState state(const std::vector<ProcessSample>& running,
                const std::map<std::string, Instant>& lastSeen);
// The same for an installation under `prefix` (its formulae in `prefix`/Cellar).
BrewState state(const std::vector<ProcessSample>& running,
                const std::map<std::string, Instant>& lastSeen, const std::string& prefix);

// Runs brew with `arguments` (15 minutes at most): (exit status 0, combined output).
std::pair<bool, std::string> run(const std::vector<std::string>& arguments);

// ---- The pieces of `state`, each a pure function of its input ----

// Formula names of the processes running from a Cellar folder.
std::set<std::string> runningFormulae(const std::vector<ProcessSample>& processes);
// Name → newer version from `brew outdated --json=v2` ("newer" when it names none).
std::map<std::string, std::string> parseOutdated(std::string_view text);

struct InstalledContext {
    std::string prefix;             // formula folders are prefix/Cellar/NAME
    std::set<std::string> running;  // from `runningFormulae`
    std::map<std::string, Instant> lastSeen;
    std::map<std::string, std::string> outdated;  // from `parseOutdated`
    Instant now = 0;
    // Bytes of one formula's folder at one version; 0 when not given.
    std::function<uint64_t(const std::string& folder, const std::string& version)> folderSize;
};
// Formulae then casks from `brew info --json=v2 --installed`, in Homebrew's order;
// empty when the text is not a JSON object.
std::vector<BrewPackage> parseInstalled(std::string_view text, const InstalledContext& context);
// Services from `brew services list --json`; empty unless it is an array of objects.
std::vector<BrewService> parseServices(std::string_view text);

struct CleanupPreview {
    int64_t items = 0;  // lines beginning with "Would remove"
    std::string size;   // the amount after "free approximately ", "" without it
    bool operator==(const CleanupPreview&) const = default;
};
CleanupPreview parseCleanup(std::string_view text);

// "Running now", "Today", "This week", "This month", "Over a month ago" or "Not seen running".
std::string lastRunText(bool runningNow, std::optional<Instant> lastSeen, Instant now);

// Bytes allocated on disk by everything under `folder` (hidden files included,
// symbolic links not followed); 0 when it cannot be enumerated.
uint64_t folderSize(const std::string& folder);

}  // namespace Homebrew
}  // namespace velko

VELKO_HASH(velko::BrewPackage);
VELKO_HASH(velko::BrewService);
