#pragma once
// Facts of the operating system that the logic must not hard-code: which executable
// locations belong to the OS itself, the first ordinary user id, and the words the OS
// goes by where the logic names it.

#include <cstdint>
#include <string>
#include <vector>

namespace velko::platform {

class Facts {
public:
    virtual ~Facts() = default;
    // Path prefixes (each ending in "/") under which the OS keeps its own executables.
    virtual std::vector<std::string> systemExecutablePrefixes() = 0;
    // The lowest user id given to people; ids below it belong to the system.
    virtual uint32_t firstUserId() = 0;

    // Who runs the fans when no app sets them, as the helper's log names it ("macOS",
    // "automatic control").
    virtual std::string fanOwner() = 0;
    // The name of the group of the OS's own processes ("macOS", "System").
    virtual std::string systemGroupName() = 0;
    // The signing team given to the OS's own executables ("apple", "system").
    virtual std::string systemTeam() = 0;
    // Prefixes of paths the OS signs as its own, whatever a file carries, and the
    // signature text they get; none where the OS signs nothing.
    virtual std::vector<std::string> ownSignaturePrefixes() = 0;
    virtual std::string ownSignature() = 0;
    // Prefixes of bundle paths whose apps do not adopt the OS processes that work for them.
    virtual std::vector<std::string> nonAdoptingBundlePrefixes() = 0;
    // Whether the executable at `path` is an app's main program rather than a helper,
    // as the OS lays out app bundles; false where bundles have no such layout.
    virtual bool mainExecutable(const std::string& path) = 0;
    // Whether the OS signs executables (signers, teams, hardened runtime, entitlements);
    // where it does not, a file's package says where it came from.
    virtual bool signsCode() = 0;
};

}  // namespace velko::platform
