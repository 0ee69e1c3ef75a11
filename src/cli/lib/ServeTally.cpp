/*
 * Turns each tick's readings into a newly allocated state, while the running totals stay in the
 * tally and are copied into it, so a later tick does not alter totals already handed out.
 */
#include "ServeTally.hpp"

namespace velko::cli {

ServeTally::ServeTally(size_t topApps) : ledger_(topApps) {}

std::shared_ptr<serve::State> ServeTally::add(ServeTick tick, ServeExtras extras) {
    auto st = std::make_shared<serve::State>();
    // Must come before the snapshot is moved from below. A rate of 2000 bytes per second over 1.5
    // seconds adds 3000 bytes.
    diskRead_ += tick.snapshot.disk.readBps * tick.seconds;
    diskWritten_ += tick.snapshot.disk.writeBps * tick.seconds;
    ledger_.add(tick.snapshot, tick.seconds);
    st->ports = std::move(tick.ports);
    st->agents = std::move(tick.agents);
    st->processes = std::move(tick.processes);
    st->snapshot = std::move(tick.snapshot);
    st->ledger = ledger_;
    st->diskReadBytes = diskRead_;
    st->diskWrittenBytes = diskWritten_;
    st->samples = ++samples_;
    st->helperChecked = extras.helperChecked;
    st->helperUp = extras.helperUp;
    st->charge = std::move(extras.charge);
    st->tokensRead = extras.tokensRead;
    st->claudeTokens = std::move(extras.claudeTokens);
    st->codexTokens = std::move(extras.codexTokens);
    st->limitsRead = extras.limitsRead;
    st->limits = std::move(extras.limits);
    return st;
}

}  // namespace velko::cli
