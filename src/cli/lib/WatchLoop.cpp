/*
 * Holds the decisions of the watch command apart from the terminal itself: how to run, when a tick
 * is due, what a tick must read, and how an action from the dashboard is carried out. Effects on
 * the outside go through the WatchEffects passed in, while their outcome is written back to the
 * dashboard's state.
 */
#include "WatchLoop.hpp"

#include <cstdlib>
#include <cstring>

#include "Command.hpp"
#include "QuitText.hpp"

namespace velko::cli {

WatchMode watchMode(bool once, bool stdoutTerminal, bool stdinTerminal, const char* term) {
    // Tested first, so a single frame works without any terminal.
    if (once) return WatchMode::once;
    if (!stdoutTerminal || !stdinTerminal) return WatchMode::refused;
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
        return WatchMode::frames;
    return WatchMode::live;
}

std::string watchRefusal() {
    return "velko watch needs a terminal; use velko watch --once for one frame as text";
}

bool tickNeedsPorts(const Dashboard::State& state) {
    return state.view == Dashboard::View::ports || state.query.needsPorts();
}

bool tickRefreshesHistory(const Dashboard::State& state, int tick) {
    // True at ticks 0, 60, 120 and so on, and only while the history is in view.
    return state.view == Dashboard::View::history && tick % 60 == 0;
}

TickSchedule::TickSchedule(Clock::duration period, Clock::time_point start)
    : period_(period), next_(start + period) {}

std::chrono::milliseconds TickSchedule::wait(Clock::time_point now) const {
    if (next_ <= now) return std::chrono::milliseconds(0);
    // Rounds down to whole milliseconds, so a remainder of 0.4 ms gives 0 and the wait can end
    // just before the tick is due.
    return std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now);
}

void TickSchedule::advance(Clock::time_point now) {
    next_ += period_;
    // Late ticks are dropped, not made up in a burst. With a period of 1 s and a tick due at 10 s,
    // advancing at 10.3 s gives 11 s, but at 12.5 s it gives 13.5 s.
    if (next_ <= now) next_ = now + period_;
}

Dashboard::State initialWatchState(const std::string& metric, const std::string& filter) {
    Dashboard::State state;
    // An unknown metric name leaves the default, whereas a filter that does not parse throws.
    if (const auto m = Metric::fromText(metric)) state.metric = *m;
    if (!filter.empty() && !state.setFilter(filter))
        throw Failure("The filter does not parse: " + state.filterError);
    return state;
}

void perform(Dashboard::Action action, Dashboard::State& state, WatchEffects& effects) {
    using Dashboard::Action;
    switch (action) {
        case Action::inspect:
            if (state.inspectPid) effects.inspect(*state.inspectPid);
            break;
        case Action::quitApp:
            if (state.pendingQuit) {
                const auto& app = *state.pendingQuit;
                state.message = effects.quit(app) ? askedToQuitText(app) : quitFailedText(app);
            }
            // Cleared only after the message is built, because app refers into pendingQuit. The
            // question goes too, whether or not the quit succeeded.
            state.pendingQuit.reset();
            state.question.clear();
            break;
        case Action::refreshPorts:
            effects.refreshPorts();
            break;
        case Action::refreshHistory:
            effects.refreshHistory(state);
            break;
        case Action::refreshAgents:
            effects.refreshAgents();
            break;
        case Action::none:
        case Action::leave:
            break;
    }
}

std::chrono::steady_clock::duration secondsAsDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

std::pair<size_t, size_t> sizeFromEnvironment(const EnvReader& env) {
    auto read = [&](const char* name, size_t fallback) {
        const char* v = env(name);
        if (!v || !*v) return fallback;
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // The whole value must be a number from 1 to 9999; "80x", "0" and "-5" all give the
        // fallback.
        return *end == '\0' && n > 0 && n < 10000 ? static_cast<size_t>(n) : fallback;
    };
    return {read("COLUMNS", 120), read("LINES", 40)};
}

size_t byteAtCell(std::string_view text, size_t cell) {
    size_t cells = 0, i = 0;
    while (i < text.size() && cells < cell) {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        // Characters are taken whole, so the result never splits a UTF-8 sequence. If cell falls
        // inside a two-cell character, the offset after it is returned; past the end, the text's
        // size.
        cells += Dashboard::width(text.substr(i, n));
        i += n;
    }
    return i;
}

}  // namespace velko::cli
