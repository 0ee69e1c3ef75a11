#pragma once
// The "netUsage" request: bytes every process and control group has sent and received over
// the network, counted in the kernel. Read-only; open to every allowed client.

#include <cstddef>
#include <nlohmann/json.hpp>

#include "NetCounters.hpp"

namespace velko::helper {

// The reply stays well under the 4 MiB clients accept: the busiest processes and groups
// come first, and what does not fit is left out with "truncated": true.
inline constexpr size_t maxNetUsageReplyBytes = 3 * 1024 * 1024;

// {"ok": true, "processes": [{"pid": N, "received": B, "sent": B}, …],
//  "cgroups": [{"id": N, "path": "/system.slice/x.service", "received": B, "sent": B}, …]}
// or {"ok": false, "error": why} when the counters are not running or cannot be read.
// Request keys besides "cmd" are ignored.
nlohmann::json netUsageReply(const NetCountersStart& net);

}  // namespace velko::helper
