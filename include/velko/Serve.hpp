#pragma once
// The pieces of `velko serve` that do not touch sockets: what the sampler keeps for
// every request, the Prometheus and OpenMetrics exposition of it, the JSON API's
// answers, the listen address and the access rules. The HTTP shell around them lives
// with the command.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velko/Agents.hpp"
#include "velko/Charge.hpp"
#include "velko/Filter.hpp"
#include "velko/Models.hpp"

namespace velko {
class HistoryStore;
}

namespace velko::serve {

// Per-app counters kept by the sampler: the rates of each tick times its length.
struct AppTotals {
    std::string name;
    double cpuSeconds = 0;
    double energyJoules = 0;
    double diskReadBytes = 0;
    double diskWrittenBytes = 0;
    double netInBytes = 0;
    double netOutBytes = 0;
    uint64_t memory = 0;  // latest, not accumulated
    Instant lastSeen = 0;
};

// The counters a Prometheus series shows for an app group, one per counted quantity.
enum class AppCounter {
    cpuSeconds,
    energyJoules,
    diskReadBytes,
    diskWrittenBytes,
    netInBytes,
    netOutBytes
};
inline constexpr AppCounter appCounters[] = {
    AppCounter::cpuSeconds,       AppCounter::energyJoules, AppCounter::diskReadBytes,
    AppCounter::diskWrittenBytes, AppCounter::netInBytes,   AppCounter::netOutBytes};
double counterValue(const AppTotals& t, AppCounter c);

// Accumulates app use tick by tick and keeps, per counter, which apps are shown on
// their own (the top N by their total) and what the others used meanwhile. "other"
// only grows, so it stays a valid counter while apps move in and out of the top N.
class AppLedger {
public:
    explicit AppLedger(size_t topN = 20) : topN_(topN) {}
    // Adds one tick of `seconds` for every app of `snapshot`; apps absent for
    // `forgetAfter` seconds are dropped.
    void add(const Snapshot& snapshot, double seconds, double forgetAfter = 600);
    const std::unordered_map<std::string, AppTotals>& apps() const { return apps_; }
    // The keys shown on their own for a counter, largest first.
    const std::vector<std::string>& shown(AppCounter c) const {
        return shown_[static_cast<size_t>(c)];
    }
    double other(AppCounter c) const { return other_[static_cast<size_t>(c)]; }
    size_t topN() const { return topN_; }

private:
    size_t topN_;
    std::unordered_map<std::string, AppTotals> apps_;
    std::vector<std::string> shown_[6];
    double other_[6] = {};
};

// Everything a request reads: the latest results of the sampler and its helpers.
struct State {
    Snapshot snapshot{};
    std::vector<ProcessSample> processes{};
    PortsMap ports{};
    std::vector<AgentSession> agents{};
    AppLedger ledger{};
    double diskReadBytes = 0;  // read rate × tick length, summed
    double diskWrittenBytes = 0;
    int64_t samples = 0;       // ticks taken
    double sampleSeconds = 0;  // how long the latest tick took
    // Helper and charge limiting; refreshed every few seconds.
    bool helperChecked = false;
    bool helperUp = false;
    std::optional<std::pair<ChargeConfig, ChargeState>> charge{};
    // Agents' tokens and plan limits; refreshed every minute or so.
    bool tokensRead = false;
    std::map<std::string, TokenUsage> claudeTokens{};
    TokenUsage codexTokens{};
    bool limitsRead = false;
    std::vector<PlanLimit> limits{};
};

// One problem kind of the diagnosis, as a label value: "memory_critical",
// "memory_pressure", "cpu_busy", "hot", "disk_almost_full", "battery_worn",
// "app_cpu", "app_memory", and "other" for a sentence of none of these.
const std::vector<std::string>& problemKinds();
// The kind of one diagnosis sentence.
std::string problemKind(std::string_view sentence);

struct ExpositionOptions {
    bool openMetrics = false;
    Instant now = 0;           // for the sample's age
    double renderStarted = 0;  // monotonic seconds when the scrape began
};

// The Prometheus text format 0.0.4 (or OpenMetrics 1.0) of `state`.
std::string exposition(const State& state, const ExpositionOptions& options);
// The content type of that text.
const char* expositionContentType(bool openMetrics);
// Whether an Accept header asks for OpenMetrics.
bool wantsOpenMetrics(std::string_view accept);

// An answer of the JSON API: the status code and the document.
struct Answer {
    int status = 200;
    std::string body;
};
using Params = std::multimap<std::string, std::string>;

Answer status(const State& state);
Answer top(const State& state, const Params& params);
Answer find(const State& state, const Params& params);
Answer agents(const State& state);
Answer historySeries(HistoryStore* store, const Params& params, Instant now);
// Why a filter text cannot be taken as written (a comparison without a number, a text
// that is not UTF-8); nothing when it can.
std::optional<std::string> filterProblem(std::string_view query);

// A listen address as given on the command line.
struct ListenAddress {
    std::string host;  // without brackets
    int port = 0;
    bool loopback = false;
};
// "127.0.0.1:7137", "[::1]:7137", "localhost:7137", "0.0.0.0:7137"; the error text
// when it is not one.
std::optional<ListenAddress> parseListen(std::string_view text, std::string& error);
inline constexpr int defaultPort = 7137;

// Compares a presented secret with the expected one in time that depends only on
// their lengths, not on where they differ.
bool sameSecret(std::string_view presented, std::string_view expected);
// Whether an Authorization header carries `token`: "Bearer TOKEN", or Basic with
// TOKEN as the password (what a browser sends after asking for it).
bool authorized(std::string_view header, std::string_view token);

// Counts open connections per peer address and in all.
class ConnectionLimiter {
public:
    ConnectionLimiter(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}
    // True when the peer may have one more connection; it then counts until `release`.
    bool acquire(const std::string& address);
    void release(const std::string& address);
    size_t open() const;

private:
    mutable std::mutex mutex_;
    size_t perAddress_, total_, open_ = 0;
    std::unordered_map<std::string, size_t> byAddress_;
};

}  // namespace velko::serve
