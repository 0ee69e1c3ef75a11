#pragma once
// velko watch apart from the terminal: how it runs (one frame, plain frames, or the
// live screen), when the next tick is due, what each tick must refresh for the view on
// screen, the plain frames' size, and where a screen cell falls in a line's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "velko/Dashboard.hpp"

namespace velko::cli {

enum class WatchMode {
    once,     // one frame as text, then leave
    frames,   // frames as text, one per interval, until stopped (a dumb terminal)
    live,     // the full-screen dashboard
    refused,  // not on a terminal and not asked for one frame
};

// `term` is the TERM variable, null when unset.
WatchMode watchMode(bool once, bool stdoutTerminal, bool stdinTerminal, const char* term);
// Why the live dashboard cannot start, and what to run instead.
std::string watchRefusal();

// Whether a tick must read the listening ports: for the ports view or a filter on one.
bool tickNeedsPorts(const Dashboard::State& state);
// Whether the history view's chart is read again on this tick (every sixtieth).
bool tickRefreshesHistory(const Dashboard::State& state, int tick);

// The ticks of a loop: one `period` apart from `start`. A tick that finds the next one
// already due (a stall, a tick longer than the period) puts it a full period later,
// so a slow machine gets fewer ticks, never a burst of them.
class TickSchedule {
public:
    using Clock = std::chrono::steady_clock;
    TickSchedule(Clock::duration period, Clock::time_point start);

    Clock::time_point next() const { return next_; }
    // How long to wait for the next tick from `now`; zero when it is due.
    std::chrono::milliseconds wait(Clock::time_point now) const;
    // After the tick taken at (or finished by) `now`.
    void advance(Clock::time_point now);

private:
    Clock::duration period_;
    Clock::time_point next_;
};

// Something read now and then: due when it was never read, or last read longer than
// `period` ago.
class Every {
public:
    using Clock = std::chrono::steady_clock;
    explicit Every(Clock::duration period) : period_(period) {}
    bool due(Clock::time_point now) const { return !taken_ || now - last_ > period_; }
    void taken(Clock::time_point now) {
        taken_ = true;
        last_ = now;
    }

private:
    Clock::duration period_;
    bool taken_ = false;
    Clock::time_point last_{};
};

// The dashboard's first state from --metric and --filter; a filter that does not parse
// is a failure that says why.
Dashboard::State initialWatchState(const std::string& metric, const std::string& filter);

// What the dashboard's keys can ask of the sampler and the machine.
class WatchEffects {
public:
    virtual ~WatchEffects() = default;
    virtual void inspect(int32_t pid) = 0;
    // Asks the app to quit; true when every one of its processes was reached.
    virtual bool quit(const AppGroup& app) = 0;
    virtual void refreshPorts() = 0;
    virtual void refreshHistory(const Dashboard::State& state) = 0;
    virtual void refreshAgents() = 0;
};

// Carries out what a key asked for. Quitting says in the footer what came of it, and
// the question is gone afterwards whatever was quit.
void perform(Dashboard::Action action, Dashboard::State& state, WatchEffects& effects);

// Seconds as a clock duration, for an interval given on the command line.
std::chrono::steady_clock::duration secondsAsDuration(double seconds);

// Reads an environment variable; null when unset.
using EnvReader = std::function<const char*(const char*)>;

// The plain frames' size when the terminal does not tell: COLUMNS and LINES when they are
// whole numbers from 1 to 9999, else 120 by 40.
std::pair<size_t, size_t> sizeFromEnvironment(const EnvReader& env);

// The byte offset in UTF-8 `text` where screen cell `cell` begins (wide characters take
// two cells); the text's length when it ends first.
size_t byteAtCell(std::string_view text, size_t cell);

}  // namespace velko::cli
