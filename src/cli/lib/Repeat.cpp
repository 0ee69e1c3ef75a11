/*
 * Adds the repeat options to a command and runs its printing loop. addRepeatOptions must come
 * before parsing, and repeat() after it, because the loop reads the values that parsing stored.
 */
#include "Repeat.hpp"

#include <chrono>
#include <iostream>
#include <thread>

#include "TextOutput.hpp"
#include "velko/Monitor.hpp"

namespace velko::cli {

bool RepeatOptions::on() const {
    return (intervalOption && intervalOption->count() > 0) ||
           (countOption && countOption->count() > 0);
}

// CLI11 writes into `options` while parsing, so the object must outlive the parse and stay in
// place.
void addRepeatOptions(CLI::App* sub, RepeatOptions& options) {
    options.intervalOption =
        sub->add_option("--interval", options.interval, "Repeat every S seconds")
            ->check(CLI::Range(0.1, 86400.0));
    options.countOption =
        sub->add_option("--count", options.count,
                        "With --interval: stop after N blocks (default: until interrupted)")
            ->check(CLI::Range(int64_t{1}, INT64_MAX));
}

void printJsonLine(const nlohmann::json& doc) {
    // Indent -1 keeps the document on one line; `replace` substitutes invalid UTF-8, where the
    // default handler would throw.
    std::cout << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void repeat(const Context& ctx, const RepeatOptions& options,
            const std::function<void(const Snapshot&, bool first)>& print) {
    // --count alone repeats once a second.
    const double interval =
        options.intervalOption && options.intervalOption->count() > 0 ? options.interval : 1.0;
    Monitor monitor;
    auto next = std::chrono::steady_clock::now();
    Snapshot s = warmSnapshot(ctx, monitor);
    for (int64_t block = 0; options.count == 0 || block < options.count; ++block) {
        if (block > 0) {
            // Ticks keep to the interval however long sampling and printing take.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(interval));
            std::this_thread::sleep_until(next);
            s = monitor.sample(true);
            applyDemoData(ctx, monitor, s);
            if (!ctx.json) std::cout << '\n';
        } else {
            // Restarts the clock after the warm-up, so that its time does not shorten the first
            // interval.
            next = std::chrono::steady_clock::now();
        }
        print(s, block == 0);
        std::cout << std::flush;
        // Tested after the flush, because buffered output shows a write error once it is really
        // written.
        if (!std::cout) return;  // the reader went away
    }
}

}  // namespace velko::cli
