#pragma once
// Facts about one process, or the list of all processes, read through the platform seam.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ProcessTable.hpp"
#include "velko/RawUsage.hpp"

namespace velko {

// The process table's own records, as the logic reads them.
using platform::BsdInfo;
using platform::ProcessArguments;
using platform::ShortBsdInfo;

// Nothing here throws: a process that has gone or that the kernel will not describe
// gives "", nothing, or empty lists, as each function says.
namespace ProcInfo {

// Every live process id above 0, in the kernel's order.
std::vector<int32_t> allPids();
// The executable's absolute path; "" when it cannot be read.
std::string path(int32_t pid);
// The last component of `path` when it is not empty, else the kernel's short name.
std::string name(int32_t pid, const std::string& path);
std::optional<BsdInfo> bsdInfo(int32_t pid);
std::optional<ShortBsdInfo> shortBsdInfo(int32_t pid);
std::optional<int32_t> parent(int32_t pid);
// The cumulative counters; nothing when the kernel refuses them to this caller.
std::optional<RawUsage> usage(int32_t pid);
// (user seconds, system seconds)
std::optional<std::pair<double, double>> userTime(int32_t pid);
// The login name, or the decimal digits of `uid` when the user database has no entry.
// Answers are cached for the life of the process; safe for concurrent callers.
std::string userName(uint32_t uid);
// Both lists empty when the arguments cannot be read.
ProcessArguments arguments(int32_t pid);
std::optional<std::string> cwd(int32_t pid);

// The timebase factor: absolute-time ticks × factor = nanoseconds. Read from the
// platform on first use and kept (read again only when the platform is replaced).
double timebaseFactor();

// Splits a kernel argument area (a 32-bit count in host byte order, the executable
// path, NUL padding, then NUL-terminated strings: the arguments, the environment, an
// empty string and system strings). Anything malformed gives two empty lists.
ProcessArguments parseArgumentArea(std::string_view area);

}  // namespace ProcInfo
}  // namespace velko
