#pragma once
// What velko serve's sampler carries from tick to tick, and the state each tick
// publishes: the disk bytes added up from the rates over each tick's true length, the
// apps' totals, the tick count, and the latest of what is read less often (the helper,
// the agents' tokens and plan limits).

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velko/Serve.hpp"

namespace velko::cli {

// What is read less often than the machine, as last read.
struct ServeExtras {
    bool helperChecked = false, helperUp = false;
    std::optional<std::pair<ChargeConfig, ChargeState>> charge;
    bool tokensRead = false;
    std::map<std::string, TokenUsage> claudeTokens;
    TokenUsage codexTokens;
    bool limitsRead = false;
    std::vector<PlanLimit> limits;
};

// A tick's readings besides the snapshot.
struct ServeTick {
    Snapshot snapshot;
    double seconds = 0;  // since the previous tick began
    std::vector<ProcessSample> processes;
    PortsMap ports;
    std::vector<AgentSession> agents;
};

class ServeTally {
public:
    // `topApps`: the apps shown on their own per app counter.
    explicit ServeTally(size_t topApps);

    // The state after one more tick; the caller sets how long the tick took.
    std::shared_ptr<serve::State> add(ServeTick tick, ServeExtras extras);

private:
    serve::AppLedger ledger_;
    double diskRead_ = 0, diskWritten_ = 0;
    int64_t samples_ = 0;
};

}  // namespace velko::cli
