/*
 * Sorts a flat list of process samples into one group per application. group() builds a Resolver
 * for the whole list, asks it for each sample's owner and appends the sample to the group with
 * that owner's key. A process with no bundle of its own may take the bundle of its responsible
 * process or parent, found by recursion through the same list. The Resolver and its memo last for
 * one call, so nothing is carried over to the next.
 */
#include "velko/AppGrouper.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/System.hpp"

namespace velko {
namespace {

constexpr int maxDepth = 5;  // ancestors are followed at most six levels up

struct Resolved {
    std::string key;
    std::string name;
    std::optional<BundleInfo> bundle;
};

class Resolver {
public:
    explicit Resolver(const std::vector<ProcessSample>& processes)
        : systemKey_(AppGrouper::systemKey()), systemName_(AppGrouper::systemName()) {
        if (auto facts = platform::system().facts) {
            systemTeam_ = facts->systemTeam();
            nonAdopting_ = facts->nonAdoptingBundlePrefixes();
        }
        byPid_.reserve(processes.size());
        memo_.reserve(processes.size());
        // Keeps pointers into the caller's vector, which must outlive the resolver unchanged. If a
        // pid occurs twice, emplace keeps the first sample.
        for (const auto& p : processes) byPid_.emplace(p.pid, &p);
    }

    const Resolved& resolve(const ProcessSample& p, int depth) {
        if (auto it = memo_.find(p.pid); it != memo_.end()) return it->second;
        Resolved result = compute(p, depth);
        // In a loop of parents the recursion may have stored this pid already, so the entry is
        // assigned over. References to map elements survive rehashing, so callers can hold the
        // result.
        return memo_.insert_or_assign(p.pid, std::move(result)).first->second;
    }

private:
    Resolved compute(const ProcessSample& p, int depth) {
        if (auto b = BundleResolver::bundle(p)) return Resolved{b->path, b->name, std::move(b)};

        const std::string team = BundleResolver::team(p.path);
        // A process without a path counts as the system's, which also avoids a bare "exe:" key
        // shared by unrelated processes.
        const bool isSystem = (!systemTeam_.empty() && team == systemTeam_) || p.path.empty();
        Resolved own = isSystem ? Resolved{systemKey_, systemName_, std::nullopt}
                                : Resolved{"exe:" + p.path, p.name, std::nullopt};

        // The kernel (0) and the first process (1) adopt everything, so they say nothing.
        int32_t candidates[2];
        // Order matters: the responsible process is tried before the parent, and k below counts
        // only the candidates kept.
        int kept = 0;
        for (int32_t c : {p.responsiblePid, p.ppid})
            if (c != p.pid && c > 1) candidates[kept++] = c;

        for (int k = 0; k < kept && depth <= maxDepth; ++k) {
            auto found = byPid_.find(candidates[k]);
            if (found == byPid_.end()) continue;
            const Resolved& r = resolve(*found->second, depth + 1);
            // The bundle may itself be adopted, so an app reaches its grandchildren through a
            // helper that has none.
            if (!r.bundle) continue;
            // An empty or "adhoc" team identifies no signer and would join unrelated programs.
            const bool sameTeam =
                !team.empty() && team != "adhoc" && team == BundleResolver::team(r.bundle->path);
            const bool worksForApp = isSystem && k == 0 && !nonAdopting(r.bundle->path);
            if (sameTeam || worksForApp) return r;
        }
        return own;
    }

    // Apps under these paths (the OS's own) do not adopt the OS processes working for them.
    bool nonAdopting(const std::string& bundlePath) const {
        // An empty prefix would match every path, so it is passed over.
        for (const auto& prefix : nonAdopting_)
            if (!prefix.empty() && bundlePath.starts_with(prefix)) return true;
        return false;
    }

    std::unordered_map<int32_t, const ProcessSample*> byPid_;
    std::unordered_map<int32_t, Resolved> memo_;
    std::string systemKey_, systemName_, systemTeam_;
    std::vector<std::string> nonAdopting_;
};

}  // namespace

namespace AppGrouper {

std::string systemName() {
    auto facts = platform::system().facts;
    return facts ? facts->systemGroupName() : "System";
}

std::string systemKey() { return "system:" + systemName(); }

const std::set<std::string>& shells() {
    static const std::set<std::string> names{"zsh",     "bash", "sh",     "fish", "login",
                                             "launchd", "tmux", "screen", "sudo"};
    return names;
}

std::vector<AppGroup> group(const std::vector<ProcessSample>& processes) {
    Resolver resolver(processes);
    std::vector<AppGroup> groups;
    std::unordered_map<std::string, size_t> index;
    for (const auto& p : processes) {
        const Resolved& r = resolver.resolve(p, 0);
        // Stores a position, not a pointer, because push_back may move the groups. Groups keep the
        // order in which their first process appears.
        auto [it, fresh] = index.try_emplace(r.key, groups.size());
        if (fresh) {
            AppGroup g;
            g.id = r.key;
            g.name = r.name;
            if (r.bundle) {
                g.bundleID = r.bundle->bundleID;
                g.bundlePath = r.bundle->path;
            }
            groups.push_back(std::move(g));
        }
        groups[it->second].processes.push_back(p);
    }
    // The app's own main executables first, as the platform lays out its bundles.
    auto facts = platform::system().facts;
    std::unordered_map<std::string, bool> mains;
    // The sort compares a path many times; the map lets the platform be asked once per path.
    // Without facts no process is main, and start time alone decides.
    const auto isMain = [&](const ProcessSample& p) {
        auto [it, fresh] = mains.try_emplace(p.path, false);
        if (fresh && facts) it->second = facts->mainExecutable(p.path);
        return it->second;
    };
    for (auto& g : groups) {
        std::stable_sort(g.processes.begin(), g.processes.end(),
                         [&](const ProcessSample& a, const ProcessSample& b) {
                             const bool mainA = isMain(a), mainB = isMain(b);
                             if (mainA != mainB) return mainA;
                             return a.startTime < b.startTime;
                         });
    }
    return groups;
}

}  // namespace AppGrouper
}  // namespace velko
