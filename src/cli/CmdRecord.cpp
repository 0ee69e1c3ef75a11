// velko record: samples the machine every few seconds into the history database
// until interrupted; SIGINT, SIGTERM and SIGHUP write out what was gathered before
// exiting.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>

#include "Checks.hpp"
#include "Command.hpp"
#include "StatusText.hpp"
#include "TextOutput.hpp"
#include "velko/Format.hpp"
#include "velko/History.hpp"
#include "velko/Models.hpp"
#include "velko/Monitor.hpp"
#include "velko/Paths.hpp"

namespace velko::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string shortest(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// The stop signals, blocked in every thread so that only the sampling loop takes them
// (with sigtimedwait, between samples): no work ever runs in a signal handler. They
// stay blocked to the end, so that a second Ctrl-C cannot cut the final write-out
// short.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits until `deadline` or a stop signal; true when a stop signal came. A
    // deadline already past only checks for a pending signal.
    bool waitUntil(Clock::time_point deadline) {
        for (;;) {
            const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            timespec ts{
                static_cast<time_t>(secs.count()),
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
            const int sig = sigtimedwait(&set_, nullptr, &ts);
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return true;
            if (sig < 0 && errno == EINTR) continue;
            return false;  // timed out
        }
    }

private:
    sigset_t set_{};
};

static Registrar recordReg{
    1050, [](CLI::App& root, Context& ctx) {
        auto* sub = root.add_subcommand("record", "Record the machine's history until interrupted");
        static double interval = 1;
        static std::string db;
        sub->add_option("--interval", interval,
                        "Seconds between samples (at least 0.1, at most 86400)")
            ->capture_default_str()
            ->check(CLI::Validator([](std::string& text) { return recordIntervalProblem(text); },
                                   "SECONDS"));
        // The help names the default file without creating its folder.
        sub->add_option(
            "--db", db,
            "History database (default " + paths::userDataDirectory() + "/history.sqlite)");
        sub->callback([&ctx] {
            // Blocked before the store and the monitor start any thread, so they inherit it.
            StopSignals stop;
            const std::string path = db.empty() ? HistoryStore::defaultPath() : db;
            HistoryStore store(path);
            if (!store.isOpen()) throw Failure("Cannot open the history database " + path + ".");

            const bool live = stdoutIsTerminal();
            if (live)
                std::cout << "Recording to " << path << " every " << shortest(interval)
                          << " s; press Ctrl-C to stop.\n"
                          << std::flush;

            const auto step = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(interval));
            Monitor monitor;
            // The first tick only gives the rates a starting point; it is not recorded.
            monitor.sample(true);
            auto next = Clock::now() + step;
            int64_t samples = 0;
            while (!stop.waitUntil(next)) {
                Snapshot s = monitor.sample(true);
                applyDemoData(ctx, monitor, s);
                store.record(s);
                ++samples;
                if (live) std::cout << "\r\033[K" << recordingLine(samples, s) << std::flush;
                next += step;
                // A tick that took longer than the interval: the next one follows a full step
                // later.
                if (const auto now = Clock::now(); next <= now) next = now + step;
            }
            store.flush();
            if (live)
                std::cout << "\r\033[K"
                          << "Recorded " << Fmt::number(samples)
                          << (samples == 1 ? " sample" : " samples") << " to " << path << ".\n";
        });
    }};

}  // namespace
}  // namespace velko::cli
