#pragma once
// Parsers behind the Linux volume list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Volumes.hpp"

namespace velko::platform::linux {

struct MountEntry {
    std::string majorMinor;  // "254:0"
    std::string root;        // the mounted subtree of the file system ("/" for the whole)
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// /proc/self/mountinfo, with its octal escapes (\040 for a space) decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// File systems that are kernel interfaces rather than storage.
bool isPseudoFileSystem(std::string_view fsType);

// A file system's sizes from statvfs counts (in fragments of `fragment` bytes): total = all
// blocks; available = those free to ordinary users (f_bavail), as df's "Available"; reserved
// = the free blocks kept back for the superuser (f_bfree − f_bavail), which are not used.
void fillSizes(VolumeResources& v, uint64_t fragment, uint64_t blocks, uint64_t freeBlocks,
               uint64_t availableBlocks);

// Whether a mount is storage a person browses: a block device or a network share.
bool isBrowsableMount(const MountEntry& m);

}  // namespace velko::platform::linux
