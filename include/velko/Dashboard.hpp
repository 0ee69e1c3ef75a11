#pragma once
// The live dashboard as plain data. Everything on the screen is computed here by pure
// functions from the sampled records, the dashboard's own state and the terminal size:
// `render` gives exactly `height` lines of at most `width` cells each, with styles for
// colour, and `handleKey` turns one key press into a new state and an action for the
// terminal layer to carry out. Only the `velko watch` command talks to the terminal.
//
// The text helpers (cell widths, fitting, tables, sparklines and charts) are shared with
// the other front ends that draw the same rows.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Agents.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Filter.hpp"
#include "velko/History.hpp"
#include "velko/Inspector.hpp"
#include "velko/Models.hpp"

namespace velko::Dashboard {

// ---- Text in terminal cells -------------------------------------------------------

// Cells taken by UTF-8 text: East Asian wide and fullwidth characters take two,
// combining marks and format characters none, everything else one. Independent of the
// process locale, so layouts are the same in tests and on every terminal.
size_t width(std::string_view text);
// At most `cells` cells of `text`; a cut text ends in "…". Never splits a character.
std::string fit(std::string_view text, size_t cells);
// `text` fitted and padded with blanks to exactly `cells` cells, on the right (or left).
std::string padRight(std::string_view text, size_t cells);
std::string padLeft(std::string_view text, size_t cells);

// ---- Screen -------------------------------------------------------------------------

enum class Style : uint8_t { normal, dim, title, header, selected, good, warn, bad, key };

// A run of cells of one line drawn in a style other than the line's own.
struct Span {
    size_t column = 0;  // first cell
    size_t cells = 0;
    Style style = Style::normal;
    bool operator==(const Span&) const = default;
};

struct Line {
    std::string text;  // at most the screen's width in cells
    Style style = Style::normal;
    std::vector<Span> spans{};
    bool operator==(const Line&) const = default;
};

using Screen = std::vector<Line>;

// The lines' texts, each with trailing blanks removed, joined by line feeds.
std::string plain(const Screen& screen);

// ---- Charts ----------------------------------------------------------------------------

// One row of block characters scaled between `lo` and `hi` (the values' own minimum
// and maximum when lo >= hi); the last `cells` values, or all of them right-aligned.
std::string sparkline(const std::vector<double>& values, size_t cells, double lo = 0,
                      double hi = 0);

enum class ChartStyle : uint8_t { blocks, braille };

// A history column's value as people read it, with its unit.
std::string columnValue(SystemColumn column, double value);

// The points as a chart of exactly `height` lines of `width` cells: a value axis on the
// left (highest, middle and lowest value with units), a time axis below (local times),
// bars of eighth blocks or a braille line. Needs at least 20×4; fewer gives one line
// saying so. No points gives one line saying there is nothing to draw.
std::vector<std::string> chart(const std::vector<HistoryPoint>& points, SystemColumn column,
                               size_t width, size_t height, ChartStyle style);

// ---- What the dashboard shows -------------------------------------------------------

enum class View : uint8_t { apps, processes, ports, agents, history };
// "Apps", "Processes", "Ports", "Agents", "History".
const char* viewTitle(View view);

// Recent values for the header's sparklines, oldest first, at most `capacity` each.
struct Trails {
    size_t capacity = 300;
    std::vector<double> cpu{}, netIn{}, netOut{}, diskRead{}, diskWrite{};
    std::vector<std::vector<double>> cores{};

    void push(const Snapshot& snapshot);
};

struct HistoryData {
    bool available = false;              // the database exists and opened
    std::string path{};                  // where it was looked for
    std::vector<HistoryPoint> points{};  // of the state's chart column and range
};

struct AgentsData {
    std::vector<AgentSession> sessions{};
    std::map<std::string, TokenUsage> claudeTokens{};  // label → today's tokens
    TokenUsage codexTokens{};
    std::vector<PlanLimit> limits{};
    bool limitsPending = false;  // still being asked for
};

// Everything sampled that the screen is drawn from.
struct Inputs {
    Snapshot snapshot{};
    Trails trails{};
    bool ratesReady = false;        // false on the very first sample, whose rates are not known yet
    bool processesPending = false;  // the machine is sampled, the process table not yet
    std::vector<ListeningPort> ports{};
    AgentsData agents{};
    HistoryData history{};
    std::optional<ProcessDetails> inspected{};
    std::optional<std::string> chargeLimit{};  // the helper's charge-limit status, when it runs
    Instant now = 0;
    double interval = 1;  // seconds between samples
};

struct State {
    View view = View::apps;
    Metric metric = Metric::cpu;
    std::string filter{};                  // the filter in force: the last one that parsed
    FilterQuery query{};                   // `filter` parsed
    bool editing = false;                  // the filter line has the keyboard
    std::string draft{};                   // the filter line's text while editing
    std::string filterError{};             // why the draft does not parse; "" when it does
    size_t selected = 0;                   // row of the table, or line of the inspection
    std::optional<std::string> openApp{};  // id of the app whose processes are listed
    std::optional<int32_t> inspectPid{};   // the process being inspected
    bool help = false;
    std::optional<AppGroup> pendingQuit{};  // asked about, waiting for y or n
    std::string question{};
    std::string message{};  // shown in the footer until the next key
    SystemColumn chartColumn = SystemColumn::cpu;
    HistoryRange chartRange = HistoryRange::hour;

    // Sets the filter in force (and the draft) to `text` when it parses; otherwise keeps
    // the one in force and records the error. True when it was taken.
    bool setFilter(const std::string& text);
};

// Keys: printable characters are their Unicode code points; the others are these.
enum Key : int {
    keyEnter = -1,
    keyEscape = -2,
    keyTab = -3,
    keyBackTab = -4,
    keyUp = -5,
    keyDown = -6,
    keyLeft = -7,
    keyRight = -8,
    keyPageUp = -9,
    keyPageDown = -10,
    keyHome = -11,
    keyEnd = -12,
    keyBackspace = -13,
};

enum class Action : uint8_t {
    none,
    leave,         // end the dashboard
    inspect,       // gather the details of `State::inspectPid` into Inputs::inspected
    quitApp,       // quit `State::pendingQuit` (the user said yes), then clear it
    refreshPorts,  // the ports or a port: filter are needed now
    refreshHistory,
    refreshAgents,
};

// Why a filter text does not parse ("" when it does): an unclosed or invalid regular
// expression, a comparison without a number, pid: or port: without one, an unknown is:.
std::string filterError(std::string_view text);

// Listening ports per process from the port list.
PortsMap portsMap(const std::vector<ListeningPort>& ports);

// The apps in table order: those matching the filter, by the metric, highest first,
// then by name.
std::vector<const AppGroup*> visibleApps(const Inputs& inputs, const State& state);

struct ProcessRow {
    const ProcessSample* process = nullptr;
    const AppGroup* app = nullptr;
};
// The processes in table order: of the open app (or of every app), matching the
// filter, by the metric, highest first, then by pid.
std::vector<ProcessRow> visibleProcesses(const Inputs& inputs, const State& state);

// One key press. `rows` is the number of table rows on screen (for page keys).
Action handleKey(State& state, const Inputs& inputs, int key, size_t rows = 10);

// The whole screen. Below 40×10 it is one line asking for a larger terminal.
Screen render(const Inputs& inputs, const State& state, size_t width, size_t height);

// Rows of the table area for a screen of this size (for page keys).
size_t tableRows(const Inputs& inputs, const State& state, size_t width, size_t height);

// The footer's key summary and the help text.
std::vector<std::string> helpLines();

}  // namespace velko::Dashboard
