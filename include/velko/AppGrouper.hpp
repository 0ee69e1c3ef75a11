#pragma once
// Apps out of processes: the processes of one application bundle form one group,
// helpers that work for an app join it, command-line programs form one group per
// executable, and the operating system's own processes share one group.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Models.hpp"

namespace velko {

// An application bundle.
struct BundleInfo {
    std::string path;  // the bundle directory, ending in ".app"
    std::string name;  // display name
    std::optional<std::string> bundleID;
    std::optional<std::string> version;  // the short version text

    bool operator==(const BundleInfo&) const = default;
};

// The bundle and the signing team of an executable. Answers are cached per path for
// the life of the process (a new platform code-signing area starts new caches); safe
// for concurrent callers.
namespace BundleResolver {

// The outermost ".app" directory in `path` ("/Applications/Xcode.app" for a tool deep
// inside Xcode), or nothing when the path is in no bundle. No file is read.
std::optional<std::string> bundlePath(std::string_view path);

// The bundle holding the executable at `path`, with name, identifier and version from
// its Contents/Info.plist (XML or binary); nothing when the path is in no bundle.
std::optional<BundleInfo> bundle(const std::string& path);

// The application a running process belongs to: what the platform knows of the process
// (its sandbox, its unit) and else the bundle of its executable.
std::optional<BundleInfo> bundle(const ProcessSample& process);

// The platform's team of its own files ("apple" on macOS, "system" for the files of
// the distribution's packages on Linux), the signing team identifier, "adhoc" for code
// signed without a team, or "" when the team is unknown (unsigned, unreadable).
std::string team(const std::string& path);

}  // namespace BundleResolver

// What containers are called: the name a container's engine gives it ("web-db-1")
// rather than its id. The engines are asked through their clients and the answers
// kept; safe for concurrent callers.
namespace ContainerNames {

// The name of the container with the full `id` under `engine` ("docker", "podman").
// An id the kept answers lack has the engine's client asked again, at most once per
// half minute per engine; the answer is waited for briefly and else taken by a later
// call. Nothing when the engine is one without a client to ask, does not know the id
// or does not answer.
std::optional<std::string> name(const std::string& engine, const std::string& id);

// Waits for the questions still out to the engines.
void settle();

}  // namespace ContainerNames

namespace AppGrouper {

// The group key of the operating system's group ("system:" and the group's name) and
// the name the platform gives that group ("macOS", "System").
std::string systemKey();
std::string systemName();

// Process names of shells and session wrappers (compared lower-cased).
const std::set<std::string>& shells();

// One group per distinct key ("<bundle path>", "exe:<path>" or `systemKey()`); every
// process lands in exactly one group. Within a group the app's main executables come
// first, then the others, each by start time. The order of the groups is unspecified.
std::vector<AppGroup> group(const std::vector<ProcessSample>& processes);

}  // namespace AppGrouper
}  // namespace velko
