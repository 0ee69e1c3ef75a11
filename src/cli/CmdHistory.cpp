// velko history: series, peaks, top apps, battery sessions and CSV exports read
// from the history database.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Checks.hpp"
#include "Command.hpp"
#include "HistoryReader.hpp"
#include "HistoryText.hpp"
#include "TextOutput.hpp"
#include "velko/Dashboard.hpp"
#include "velko/Format.hpp"
#include "velko/History.hpp"
#include "velko/Models.hpp"

namespace velko::cli {
namespace {

// Answers questions about recorded history, each subcommand by the same path. Parsing fills one
// shared Args, then the callback hands it to a run function, which opens a Reader, makes its
// query, calls check and prints JSON or text. The check comes after each query and before any
// output. Column and range texts are validated during parsing, and the run functions rely on that
// when they dereference the parsed values.
Instant now() { return currentInstant(); }

// Options every history command shares.
struct Common {
    // Stays empty when --db is not given, and is passed to the reader in that form.
    std::string db;
};

// Called once for each subcommand, always with the same Common, so --db comes after the
// subcommand's name and fills one field whichever command runs.
void addDb(CLI::App* sub, Common& common) {
    sub->add_option("--db", common.db, "History database (default: the user's history.sqlite)");
}

// The database opened for reading, each answer checked.
struct Reader : HistoryReader {
    // Adds only this constructor; the queries through the arrow and check come from HistoryReader,
    // which is also told whether JSON was asked for.
    Reader(const Common& common, const Context& ctx) : HistoryReader(common.db, ctx.json) {}
};

// In these three validators an empty string returned means the text is accepted, and any other
// string is the error shown. The second argument is the type name that the help prints.
const CLI::Validator timeValidator([](std::string& s) { return timeProblem(s); }, "TIME");
const CLI::Validator columnValidator([](std::string& s) { return columnProblem(s); }, "COLUMN");
const CLI::Validator rangeValidator([](std::string& s) { return rangeProblem(s); }, "RANGE");

// The words --order-by accepts. The chosen one is passed to topApps unchanged, so a new entry here
// must be one that query knows.
const char* const appColumns[] = {"cpu", "mem", "energy", "disk_w", "disk_r", "net_in", "net_out"};

// One set of values for all the subcommands; each run function reads only those its own options
// can fill. The initial values are the defaults that the help shows.
struct Args {
    Common common;
    std::string column;
    // Defaults do not pass through the validators, so this one must itself be a text
    // HistoryRange::fromText accepts: the run functions dereference its result without a test.
    std::string range = "day";
    std::string from, to;
    std::string orderBy = "cpu";
    int limit = 10;
    int days = 7;
    bool chart = false;
    bool braille = false;
};

// The series as a chart filling the terminal's width (and up to its height).
void printChart(const std::vector<HistoryPoint>& points, SystemColumn column, bool braille) {
    winsize ws{};
    size_t width = 80, height = 20;
    // The call fails when the output is not a terminal, and some terminals report zero columns. In
    // both cases the 80 by 20 set above stays.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        width = ws.ws_col;
        // Leaves three rows free and keeps the height between 6 and 40: 24 rows give 21, 8 rows
        // give 6 and 100 rows give 40. The test before the subtraction matters because 2 - 3 would
        // turn into a huge unsigned number and be clamped to 40 instead of 6.
        height = std::clamp<size_t>(ws.ws_row > 3 ? ws.ws_row - 3 : 6, 6, 40);
    }
    for (const auto& line :
         Dashboard::chart(points, column, width, height,
                          braille ? Dashboard::ChartStyle::braille : Dashboard::ChartStyle::blocks))
        std::cout << line << '\n';
}

void addRange(CLI::App* sub, Args& a) {
    sub->add_option("--range", a.range, "live, hour, day, week, month or year")
        ->check(rangeValidator)
        ->capture_default_str();
}

// No default is captured for the help, since both defaults depend on the current time. An option
// left out is not validated and stays empty, which historySpan receives as it is.
void addSpan(CLI::App* sub, Args& a) {
    sub->add_option("--from", a.from, "Start, ISO 8601 or Unix seconds (default: 24 hours ago)")
        ->check(timeValidator);
    sub->add_option("--to", a.to, "End, ISO 8601 or Unix seconds (default: now)")
        ->check(timeValidator);
}

// The clock is read once for both ends, so a default start and a default end are measured from the
// same instant.
std::pair<Instant, Instant> span(const Args& a) { return historySpan(a.from, a.to, now()); }

void runSeries(const Args& a, const Context& ctx) {
    const SystemColumn column = *SystemColumn::fromText(a.column);
    const HistoryRange range = *HistoryRange::fromText(a.range);
    Reader store(a.common, ctx);
    auto points = store->series(column, range, now());
    store.check();
    // Comes before any other output, so --json wins over --chart and the document is not mixed
    // with the heading.
    if (ctx.json) return printJson(points);
    std::cout << column.rawValue() << " over " << range.text() << ": " << points.size()
              << (points.size() == 1 ? " point" : " points") << '\n';
    // The heading with "0 points" has been printed by now. The return is needed because
    // minmax_element on an empty vector gives end iterators, which must not be dereferenced.
    if (points.empty()) return;
    if (a.chart && stdoutIsTerminal()) return printChart(points, column, a.braille);
    // The sparkline and its extremes are only for a terminal. Piped output has the heading and
    // then one line per point, also when --chart was given.
    if (stdoutIsTerminal()) {
        auto [lo, hi] = std::minmax_element(points.begin(), points.end(),
                                            [](auto& x, auto& y) { return x.value < y.value; });
        std::cout << sparkline(points, 60) << "  min " << Dashboard::columnValue(column, lo->value)
                  << "  max " << Dashboard::columnValue(column, hi->value) << '\n';
    }
    for (const auto& p : points)
        std::cout << localTime(p.date) << "  " << Dashboard::columnValue(column, p.value) << '\n';
}

void runPeak(const Args& a, const Context& ctx) {
    const SystemColumn column = *SystemColumn::fromText(a.column);
    const HistoryRange range = *HistoryRange::fromText(a.range);
    Reader store(a.common, ctx);
    auto peak = store->peak(column, range);
    store.check();
    // Both branches are made json explicitly so that the conditional has one type. No peak is
    // printed as null and is not a failure.
    if (ctx.json) return printJson(peak ? nlohmann::json(*peak) : nlohmann::json(nullptr));
    if (!peak) {
        std::cout << "No " << column.rawValue() << " history over " << range.text() << '\n';
        return;
    }
    std::cout << "Peak " << column.rawValue() << " over " << range.text() << ": "
              << Dashboard::columnValue(column, peak->value) << " at " << localTime(peak->date)
              << '\n';
}

void runTopApps(const Args& a, const Context& ctx) {
    auto [from, to] = span(a);
    Reader store(a.common, ctx);
    // The order and the limit go to the query, so rows arrive ranked and cut; nothing is sorted
    // here.
    auto rows = store->topApps(from, to, a.orderBy, a.limit);
    store.check();
    if (ctx.json) return printJson(rows);
    if (rows.empty()) {
        std::cout << "No app history between " << localTime(from) << " and " << localTime(to)
                  << '\n';
        return;
    }
    std::cout << topAppsTable(rows);
}

void runDischarges(const Args& a, const Context& ctx) {
    Reader store(a.common, ctx);
    auto sessions = store->dischargeSessions(a.days);
    store.check();
    // A second query with its own check. It runs under --json too, although only the sessions are
    // printed there.
    const auto rate = store->minutesPerPercent(a.days);
    store.check();
    if (ctx.json) return printJson(sessions);
    // There is no return here: the loop below does nothing for an empty list, and the rate is
    // still printed if there is one.
    if (sessions.empty()) {
        std::cout << "No time on battery in the last " << a.days << (a.days == 1 ? " day" : " days")
                  << '\n';
    }
    for (const auto& d : sessions) {
        // The end shows only hours and minutes, so a session that passes midnight carries just its
        // starting date, and the duration in brackets tells how long it was.
        std::cout << localTime(d.start) << " → " << localTime(d.end, "%H:%M") << "  "
                  << Fmt::percent(d.from, 0) << " → " << Fmt::percent(d.to, 0) << "  ("
                  << Fmt::duration(d.end - d.start) << ")\n";
    }
    if (rate) {
        char buf[64];
        // Rounds to one decimal, so 4.26 is shown as 4.3.
        std::snprintf(buf, sizeof buf, "%.1f", *rate);
        std::cout << "Battery lasts about " << buf << " minutes per percent\n";
    }
}

// The CSV text; under --json the same text as one JSON string.
void printCsv(const std::string& csv, const Context& ctx) {
    // The string is quoted and its line breaks are escaped, so the output is still one JSON value.
    if (ctx.json) return printJson(csv);
    std::cout << csv << '\n';
}

void runExport(const Args& a, const Context& ctx) {
    const HistoryRange range = *HistoryRange::fromText(a.range);
    Reader store(a.common, ctx);
    const auto csv = store->exportCSV(range);
    store.check();
    printCsv(csv, ctx);
}

void runExportApps(const Args& a, const Context& ctx) {
    auto [from, to] = span(a);
    Reader store(a.common, ctx);
    const auto csv = store->exportAppsCSV(from, to);
    store.check();
    printCsv(csv, ctx);
}

Registrar historyReg{
    1100, [](CLI::App& root, Context& ctx) {
        // Static because the options and callbacks use it after this function has returned. It
        // also lets the lambdas below name it without a capture, which they do not have.
        static Args args;
        auto* history = root.add_subcommand("history", "Read the recorded history");
        history->require_subcommand(1);
        // One subcommand: its own options, then the database's, and what it runs.
        auto command = [&](const char* name, const char* help, auto addOptions,
                           void (*run)(const Args&, const Context&)) {
            // The callback copies the run pointer but refers to ctx, so ctx must outlive parsing.
            // The other captures of this lambda are used only during set-up.
            auto* sub = history->add_subcommand(name, help);
            addOptions(sub);
            addDb(sub, args.common);
            sub->callback([&ctx, run] { run(args, ctx); });
        };

        command(
            "series", "Averages of one column over a range",
            [](CLI::App* sub) {
                sub->add_option("column", args.column,
                                "cpu, memory, gpu, power, disk_r, disk_w, net_in, "
                                "net_out, temp, fan, ane, battery, pressure, swap, charging")
                    ->required()
                    ->check(columnValidator);
                addRange(sub, args);
                sub->add_flag(
                    "--chart", args.chart,
                    "Draw the series as a chart sized to the terminal (text when not a terminal)");
                // Given without --chart, this is a parse error rather than a flag that does
                // nothing.
                sub->add_flag("--braille", args.braille,
                              "With --chart: a braille line instead of bars")
                    ->needs("--chart");
            },
            runSeries);
        command(
            "peak", "The highest minute of one column",
            [](CLI::App* sub) {
                sub->add_option("column", args.column, "A history column")
                    ->required()
                    ->check(columnValidator);
                addRange(sub, args);
            },
            runPeak);
        command(
            "top-apps", "Apps ranked over a period",
            [](CLI::App* sub) {
                addSpan(sub, args);
                sub->add_option("--order-by", args.orderBy,
                                "cpu, mem, energy, disk_w, disk_r, net_in or net_out")
                    ->check(CLI::IsMember(
                        std::vector<std::string>(std::begin(appColumns), std::end(appColumns))))
                    ->capture_default_str();
                sub->add_option("--limit", args.limit, "Number of apps")
                    ->check(CLI::PositiveNumber)
                    ->capture_default_str();
            },
            runTopApps);
        command(
            "discharges", "Stretches on battery",
            [](CLI::App* sub) {
                // Zero is accepted here, unlike for --limit, which must be positive.
                sub->add_option("--days", args.days, "Days to look back")
                    ->check(CLI::NonNegativeNumber)
                    ->capture_default_str();
            },
            runDischarges);
        command(
            "export", "The minute rows as CSV", [](CLI::App* sub) { addRange(sub, args); },
            runExport);
        command(
            "export-apps", "The hourly app rows as CSV", [](CLI::App* sub) { addSpan(sub, args); },
            runExportApps);
    }};

}  // namespace
}  // namespace velko::cli
