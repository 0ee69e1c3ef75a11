#pragma once
// Parsers behind the Linux volume list.

#include <string>
#include <string_view>
#include <vector>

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

// Whether a mount is storage a person browses: a block device or a network share.
bool isBrowsableMount(const MountEntry& m);

}  // namespace velko::platform::linux
