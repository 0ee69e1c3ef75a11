#pragma once
// Mounted volumes with the resource values the volume list is built from; each
// value may be missing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

struct VolumeResources {
    std::string path;
    std::optional<std::string> name;
    std::optional<uint64_t> totalCapacity;
    std::optional<uint64_t> availableForImportantUsage;
    std::optional<uint64_t> availableCapacity;
    // Free space kept back from ordinary users (a file system's reserved blocks): neither
    // available nor used.
    std::optional<uint64_t> reservedCapacity;
    std::optional<bool> isRemovable;
    std::optional<bool> isInternal;
    std::optional<bool> isRootFileSystem;
    std::optional<std::string> formatDescription;
    // False for what no one browses: pseudo and helper file systems, and the volumes the
    // OS keeps for itself (its own data, swap and recovery volumes). Lists leave them out.
    std::optional<bool> isBrowsable;
};

class Volumes {
public:
    virtual ~Volumes() = default;
    // Every mounted volume, in mount order; an entry whose values cannot be read is
    // nothing. No answer at all is nothing.
    virtual std::optional<std::vector<std::optional<VolumeResources>>> mounted() = 0;
};

}  // namespace velko::platform
