#include "NetUsageRequest.hpp"

#include <algorithm>

#include "AllowList.hpp"
#include "Dispatcher.hpp"

namespace velko::helper {

namespace {

uint64_t total(const NetBytes& bytes) { return bytes.sent + bytes.received; }

// Bytes an entry takes in the reply text, and the comma after it.
size_t textSize(const nlohmann::json& entry) { return entry.dump().size() + 1; }

}  // namespace

nlohmann::json netUsageReply(const NetCountersStart& net) {
    if (!net.counters)
        return failure(net.error.empty() ? "network counters not started" : net.error);
    std::string error;
    auto usage = net.counters->read(error);
    if (!usage) return failure(error);

    std::sort(usage->processes.begin(), usage->processes.end(), [](const auto& a, const auto& b) {
        return total(a.bytes) != total(b.bytes) ? total(a.bytes) > total(b.bytes) : a.pid < b.pid;
    });
    std::sort(usage->cgroups.begin(), usage->cgroups.end(), [](const auto& a, const auto& b) {
        return total(a.bytes) != total(b.bytes) ? total(a.bytes) > total(b.bytes) : a.id < b.id;
    });

    // Room for the envelope: {"ok":true,"processes":[],"cgroups":[],"truncated":true}
    size_t used = 64;
    bool truncated = false;
    // Adds `entry` to `list` while the reply stays within its bound; the first entry that
    // does not fit ends the reply.
    const auto add = [&](nlohmann::json& list, nlohmann::json entry) {
        const size_t size = textSize(entry);
        if (used + size > maxNetUsageReplyBytes) {
            truncated = true;
            return false;
        }
        used += size;
        list.push_back(std::move(entry));
        return true;
    };
    nlohmann::json processes = nlohmann::json::array();
    for (const auto& p : usage->processes)
        if (!add(processes,
                 {{"pid", p.pid}, {"received", p.bytes.received}, {"sent", p.bytes.sent}}))
            break;
    nlohmann::json cgroups = nlohmann::json::array();
    for (const auto& c : usage->cgroups) {
        if (truncated) break;
        nlohmann::json entry{{"id", c.id}, {"received", c.bytes.received}, {"sent", c.bytes.sent}};
        // A folder name that is not UTF-8 cannot be carried in JSON text; the id still is.
        if (!c.path.empty() && AllowList::isValidUtf8(c.path)) entry["path"] = c.path;
        if (!add(cgroups, std::move(entry))) break;
    }
    nlohmann::json reply{
        {"ok", true}, {"processes", std::move(processes)}, {"cgroups", std::move(cgroups)}};
    if (truncated) reply["truncated"] = true;
    return reply;
}

}  // namespace velko::helper
