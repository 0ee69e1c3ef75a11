// velko watch: the live dashboard. The screen's content comes from Dashboard::render;
// this file only samples, keeps the terminal (ncursesw) and turns keys into actions.

#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Checks.hpp"
#include "Command.hpp"
#include "HardwareText.hpp"
#include "TextOutput.hpp"
#include "WatchLoop.hpp"
#include "velko/Agents.hpp"
#include "velko/Dashboard.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/HelperClient.hpp"
#include "velko/History.hpp"
#include "velko/Inspector.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

namespace D = Dashboard;
using Clock = std::chrono::steady_clock;

struct Options {
    double interval = 1;
    std::string metric = "cpu";
    std::string filter;
    std::string db;
    bool once = false;
};

// ---- Sampling ---------------------------------------------------------------------

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Everything the screen is drawn from, refreshed on the tick and on demand.
class Sampler {
public:
    Sampler(const Context& ctx, const Options& opt) : ctx_(ctx), opt_(opt) {
        inputs.interval = opt.interval;
        inputs.history.path = opt.db.empty() ? HistoryStore::defaultPath() : opt.db;
    }

    // The machine without its processes, for a first screen at once.
    void glance() {
        Snapshot s = monitor_.sample(false);
        applyDemoData(ctx_, monitor_, s);
        inputs.snapshot = std::move(s);
        inputs.now = inputs.snapshot.date;
        inputs.ratesReady = false;
        inputs.processesPending = true;
    }

    // One tick: the machine, then whatever the current view and filter need.
    void tick(const D::State& state) {
        Snapshot s = monitor_.sample(true);
        applyDemoData(ctx_, monitor_, s);
        inputs.ratesReady = ticks_ > 0;
        inputs.processesPending = false;
        ++ticks_;
        inputs.snapshot = std::move(s);
        inputs.now = inputs.snapshot.date;
        if (inputs.ratesReady) inputs.trails.push(inputs.snapshot);
        if (tickNeedsPorts(state)) refreshPorts();
        if (state.view == D::View::agents) refreshAgents(false);
        if (tickRefreshesHistory(state, ticks_)) refreshHistory(state);
        pollHelper();
    }

    // A first tick whose rates are known: two samples a second apart, for one frame.
    void warm(const D::State& state) {
        Snapshot s = monitor_.warmSample(true);
        applyDemoData(ctx_, monitor_, s);
        ticks_ = 1;
        inputs.ratesReady = true;
        inputs.snapshot = std::move(s);
        inputs.now = inputs.snapshot.date;
        inputs.trails.push(inputs.snapshot);
        if (tickNeedsPorts(state)) refreshPorts();
    }

    void refreshPorts() {
        std::vector<std::pair<int32_t, std::string>> pids;
        pids.reserve(monitor_.processes().size());
        for (const auto& p : monitor_.processes()) pids.emplace_back(p.pid, p.name);
        inputs.ports = FDReader::scan(pids, false, true).listening;
    }

    void refreshHistory(const D::State& state) {
        auto& h = inputs.history;
        h.available = false;
        h.points.clear();
        if (!fileExists(h.path)) return;
        HistoryStore store(h.path, /*readOnly=*/true);
        if (!store.isOpen()) return;
        h.available = true;
        h.points = store.series(state.chartColumn, state.chartRange, inputs.now);
    }

    // Sessions on every call; tokens every ten seconds; plan limits asked for on their own
    // threads at most every five minutes.
    void refreshAgents(bool entering) {
        auto& a = inputs.agents;
        a.sessions = Agents::sessions(monitor_.processes());
        const auto now = Clock::now();
        if (entering || tokens_.due(now)) {
            tokens_.taken(now);
            a.claudeTokens = Agents::claudeTokensToday(Agents::claudeConfigDirs());
            a.codexTokens = Agents::codexTokensToday();
        }
        if (limits_.due(now) && !a.limitsPending) {
            limits_.taken(now);
            claude_ = Agents::claudeLimitsAsync();
            codex_ = Agents::codexLimitsAsync();
            a.limitsPending = true;
        }
        pollLimits();
    }

    void pollLimits() {
        auto& a = inputs.agents;
        if (!a.limitsPending) return;
        auto ready = [](std::future<std::vector<PlanLimit>>& f) {
            return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (ready(claude_) && ready(codex_)) {
            a.limits = claude_.get();
            for (auto& l : codex_.get()) a.limits.push_back(std::move(l));
            a.limitsPending = false;
        }
    }

    void inspect(int32_t pid) { inputs.inspected = Inspector::details(pid, monitor_.processes()); }

    D::Inputs inputs;

private:
    // The helper's charge-limit status, asked for on a thread every thirty seconds so a
    // slow or absent helper never holds up the screen.
    void pollHelper() {
        if (helper_.valid() &&
            helper_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            inputs.chargeLimit = helper_.get();
        }
        const auto now = Clock::now();
        if (!helper_.valid() && helperEvery_.due(now)) {
            helperEvery_.taken(now);
            helper_ = std::async(std::launch::async, []() -> std::optional<std::string> {
                if (!HelperClient::isRunning()) return std::nullopt;
                auto c = HelperClient::charge();
                return c ? std::optional<std::string>(chargeSummary(c->first, c->second))
                         : std::nullopt;
            });
        }
    }

    const Context& ctx_;
    const Options& opt_;
    Monitor monitor_;
    int ticks_ = 0;
    Every tokens_{std::chrono::seconds(10)}, limits_{std::chrono::minutes(5)},
        helperEvery_{std::chrono::seconds(30)};
    std::future<std::vector<PlanLimit>> claude_, codex_;
    std::future<std::optional<std::string>> helper_;
};

// The keys' effects on the sampler and the machine.
class SamplerEffects final : public WatchEffects {
public:
    explicit SamplerEffects(Sampler& sampler) : sampler_(sampler) {}
    void inspect(int32_t pid) override { sampler_.inspect(pid); }
    bool quit(const AppGroup& app) override { return Queries::quit(app, false); }
    void refreshPorts() override { sampler_.refreshPorts(); }
    void refreshHistory(const D::State& state) override { sampler_.refreshHistory(state); }
    void refreshAgents() override { sampler_.refreshAgents(true); }

private:
    Sampler& sampler_;
};

// ---- The terminal -------------------------------------------------------------------

volatile std::sig_atomic_t stopSignal = 0;
bool cursesActive = false;

void restoreTerminal() {
    if (cursesActive) {
        cursesActive = false;
        curs_set(1);
        endwin();
    }
}

void onStop(int signo) { stopSignal = signo; }

// A stop by signal ends the program by that signal once the terminal is back, so the
// shell sees how it ended.
void endBySignal() {
    const int signo = stopSignal;
    if (signo == SIGINT || signo == SIGTERM || signo == SIGHUP) {
        std::cout << std::flush;
        std::signal(signo, SIG_DFL);
        std::raise(signo);
    }
}

// A crash must not leave the terminal in raw mode: put it back, then die as before.
void onCrash(int signo) {
    restoreTerminal();
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

bool utf8Locale() {
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return true;
    // Names and bars are UTF-8 whatever the user's locale says.
    return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr &&
           std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

enum Pair : short { pairDim = 1, pairTitle, pairGood, pairWarn, pairBad, pairKey, pairHeader };

class Terminal {
public:
    Terminal() {
        std::set_terminate([] {
            restoreTerminal();
            std::abort();
        });
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(s, onCrash);
        struct sigaction sa {};
        sa.sa_handler = onStop;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the key wait returns at once
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);

        utf8Locale();
        if (!initscr()) throw Failure("Could not start the terminal");
        cursesActive = true;
        cbreak();
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        curs_set(0);
        set_escdelay(25);
        const char* noColor = std::getenv("NO_COLOR");
        colors_ = (noColor == nullptr || *noColor == '\0') && has_colors();
        if (colors_) {
            start_color();
            use_default_colors();
            const bool rich = COLORS >= 256;
            init_pair(pairDim, rich ? 245 : COLOR_WHITE, -1);
            init_pair(pairTitle, rich ? 39 : COLOR_CYAN, -1);
            init_pair(pairGood, rich ? 70 : COLOR_GREEN, -1);
            init_pair(pairWarn, rich ? 214 : COLOR_YELLOW, -1);
            init_pair(pairBad, rich ? 196 : COLOR_RED, -1);
            init_pair(pairKey, rich ? 220 : COLOR_YELLOW, -1);
            init_pair(pairHeader, rich ? 16 : COLOR_BLACK, rich ? 75 : COLOR_CYAN);
        }
    }
    ~Terminal() { restoreTerminal(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    size_t width() const { return static_cast<size_t>(std::max(0, COLS)); }
    size_t height() const { return static_cast<size_t>(std::max(0, LINES)); }

    void draw(const D::Screen& screen) {
        erase();
        for (size_t y = 0; y < screen.size() && y < height(); ++y)
            drawLine(static_cast<int>(y), screen[y]);
        refresh();
    }

    // The next key, or nothing when `ms` pass first (or a signal arrives).
    std::optional<int> key(int ms) {
        timeout(ms);
        wint_t ch = 0;
        const int kind = get_wch(&ch);
        if (kind == ERR) return std::nullopt;
        if (kind == KEY_CODE_YES) {
            // The terminal's named keys; a resize reads as 0, and the rest mean nothing here.
            static constexpr std::pair<wint_t, int> named[] = {
                {KEY_RESIZE, 0},
                {KEY_UP, D::keyUp},
                {KEY_DOWN, D::keyDown},
                {KEY_LEFT, D::keyLeft},
                {KEY_RIGHT, D::keyRight},
                {KEY_PPAGE, D::keyPageUp},
                {KEY_NPAGE, D::keyPageDown},
                {KEY_HOME, D::keyHome},
                {KEY_END, D::keyEnd},
                {KEY_BTAB, D::keyBackTab},
                {KEY_BACKSPACE, D::keyBackspace},
                {KEY_ENTER, D::keyEnter},
            };
            for (const auto& [code, key] : named)
                if (ch == code) return key;
            return std::nullopt;
        }
        switch (ch) {
            case '\r':
            case '\n':
                return D::keyEnter;
            case 27:
                return D::keyEscape;
            case '\t':
                return D::keyTab;
            case 127:
            case 8:
                return D::keyBackspace;
            default:
                return static_cast<int>(ch);
        }
    }

private:
    attr_t attributes(D::Style s) const {
        switch (s) {
            case D::Style::normal:
                return A_NORMAL;
            case D::Style::dim:
                return colors_ ? COLOR_PAIR(pairDim) : A_DIM;
            case D::Style::title:
                return A_BOLD | (colors_ ? COLOR_PAIR(pairTitle) : 0);
            case D::Style::header:
                return colors_ ? COLOR_PAIR(pairHeader) | A_BOLD : A_REVERSE | A_BOLD;
            case D::Style::selected:
                return A_REVERSE;
            case D::Style::good:
                return colors_ ? COLOR_PAIR(pairGood) : A_NORMAL;
            case D::Style::warn:
                return colors_ ? COLOR_PAIR(pairWarn) : A_BOLD;
            case D::Style::bad:
                return A_BOLD | (colors_ ? COLOR_PAIR(pairBad) : A_UNDERLINE);
            case D::Style::key:
                return A_BOLD | (colors_ ? COLOR_PAIR(pairKey) : 0);
        }
        return A_NORMAL;
    }

    void piece(int y, size_t fromCell, const std::string& text, size_t from, size_t to,
               attr_t attr) {
        if (to <= from) return;
        attrset(attr);
        mvaddnstr(y, static_cast<int>(fromCell), text.c_str() + from, static_cast<int>(to - from));
    }

    void drawLine(int y, const D::Line& line) {
        const attr_t base = attributes(line.style);
        size_t cell = 0;
        for (const auto& span : line.spans) {
            if (span.column < cell) continue;
            piece(y, cell, line.text, byteAtCell(line.text, cell),
                  byteAtCell(line.text, span.column), base);
            const attr_t spanAttr = line.style == D::Style::selected ? base | attributes(span.style)
                                                                     : attributes(span.style);
            piece(y, span.column, line.text, byteAtCell(line.text, span.column),
                  byteAtCell(line.text, span.column + span.cells), spanAttr);
            cell = span.column + span.cells;
        }
        piece(y, cell, line.text, byteAtCell(line.text, cell), line.text.size(), base);
        attrset(A_NORMAL);
    }

    bool colors_ = false;
};

// ---- The command ------------------------------------------------------------------

std::pair<size_t, size_t> plainSize() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        return {ws.ws_col, ws.ws_row};
    return sizeFromEnvironment([](const char* name) { return std::getenv(name); });
}

D::State initialState(const Options& opt) { return initialWatchState(opt.metric, opt.filter); }

void printFrames(const Context& ctx, const Options& opt, bool forever) {
    Sampler sampler(ctx, opt);
    D::State state = initialState(opt);
    sampler.warm(state);
    for (;;) {
        auto [w, h] = plainSize();
        std::cout << D::plain(D::render(sampler.inputs, state, w, h)) << '\n' << std::flush;
        if (!forever || stopSignal) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.interval));
        if (stopSignal) return;
        std::cout << '\n';
        sampler.tick(state);
    }
}

int runLive(const Context& ctx, const Options& opt) {
    D::State state = initialState(opt);
    Sampler sampler(ctx, opt);
    Terminal term;
    // The first frame shows the machine at once, the next its processes' absolute
    // values; rates follow on the first tick.
    sampler.glance();
    term.draw(D::render(sampler.inputs, state, term.width(), term.height()));
    sampler.tick(state);
    term.draw(D::render(sampler.inputs, state, term.width(), term.height()));
    SamplerEffects effects(sampler);
    TickSchedule ticks(secondsAsDuration(opt.interval), Clock::now());
    while (!stopSignal) {
        const auto wait = ticks.wait(Clock::now()).count();
        if (wait > 0) {
            if (auto key = term.key(static_cast<int>(std::min<long long>(wait, 1000)))) {
                if (*key != 0) {
                    const size_t rows =
                        D::tableRows(sampler.inputs, state, term.width(), term.height());
                    const D::Action action = D::handleKey(state, sampler.inputs, *key, rows);
                    if (action == D::Action::leave) break;
                    perform(action, state, effects);
                }
                term.draw(D::render(sampler.inputs, state, term.width(), term.height()));
            }
            continue;
        }
        sampler.tick(state);
        ticks.advance(Clock::now());
        term.draw(D::render(sampler.inputs, state, term.width(), term.height()));
    }
    restoreTerminal();
    endBySignal();
    return 0;
}

void run(const Context& ctx, const Options& opt) {
    switch (watchMode(opt.once, stdoutIsTerminal(), stdinIsTerminal(), std::getenv("TERM"))) {
        case WatchMode::once:
            return printFrames(ctx, opt, false);
        case WatchMode::refused:
            throw Failure(watchRefusal());
        case WatchMode::frames:
            std::signal(SIGINT, onStop);
            std::signal(SIGTERM, onStop);
            printFrames(ctx, opt, true);
            endBySignal();
            return;
        case WatchMode::live:
            runLive(ctx, opt);
            return;
    }
}

Options& options() {
    static Options opt;
    return opt;
}

void addOptions(CLI::App* sub, Options& opt) {
    sub->add_option("--interval", opt.interval, "Seconds between samples")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    sub->add_option("--metric", opt.metric,
                    "The column to sort by: cpu, memory, power, gpu, disk, network")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) { return metricProblem(text, /*listNames=*/false); }, "METRIC"));
    sub->add_option("--filter", opt.filter, "Start with this filter, as in velko find")
        ->check(CLI::Validator(
            [](std::string& text) {
                const std::string why = Dashboard::filterError(text);
                return why.empty() ? std::string() : "the filter does not parse: " + why;
            },
            "QUERY"));
    sub->add_option("--db", opt.db,
                    "History database for the History view (default: the user's history.sqlite)");
    sub->add_flag("--once", opt.once, "Print one frame as plain text and leave");
}

static Registrar watchReg{150, [](CLI::App& root, Context& ctx) {
                              auto* sub = root.add_subcommand(
                                  "watch", "Watch the machine live (the default on a terminal)");
                              addOptions(sub, options());
                              sub->callback([&ctx] { run(ctx, options()); });
                          }};

}  // namespace
}  // namespace velko::cli
