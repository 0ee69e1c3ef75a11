#pragma once
// Parsers behind the Linux descriptor scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Descriptors.hpp"

namespace velko::platform::linux {

// The kind of a /proc/PID/fd link target: "socket:[N]" is a socket, an absolute
// path is a file (vnode), anything else (pipes, anon inodes) is other.
DescriptorKind descriptorKind(std::string_view linkTarget);

// The inode of a "socket:[N]" link target.
std::optional<uint64_t> socketInode(std::string_view linkTarget);

// Rows of /proc/net/tcp (ipv4 true) or /proc/net/tcp6, keyed by socket inode.
// Addresses there are the kernel's 32-bit words printed in host byte order.
std::unordered_map<uint64_t, SocketInfo> parseTcpTable(std::string_view text, bool ipv4);

}  // namespace velko::platform::linux
