// The dashboard's screen: header panels, the problems line, the view tabs, the view's
// table or chart, the filter line and the key footer, fitted to the terminal size.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velko/Dashboard.hpp"
#include "velko/Diagnosis.hpp"
#include "velko/Format.hpp"

namespace velko::Dashboard {
namespace {

constexpr size_t kMinWidth = 40, kMinHeight = 10;
constexpr size_t kPanelWidth = 33;          // a header panel's least width
constexpr size_t kPanelHeight = 3;          // title and two lines
constexpr const char* kPending = "\u2026";  // a rate before its second sample

Line line(std::string text, size_t width, Style style = Style::normal) {
    return Line{padRight(text, width), style, {}};
}

// Builds one screen line from pieces, each in its own style.
class LineBuilder {
public:
    explicit LineBuilder(size_t width) : width_(width) {}
    LineBuilder& add(const std::string& text, Style style = Style::normal) {
        if (used_ >= width_) return *this;
        std::string piece = fit(text, width_ - used_);
        const size_t cells = Dashboard::width(piece);
        if (style != Style::normal && cells > 0) line_.spans.push_back({used_, cells, style});
        line_.text += piece;
        used_ += cells;
        return *this;
    }
    size_t used() const { return used_; }
    Line done(Style style = Style::normal) {
        line_.text.append(width_ - used_, ' ');
        line_.style = style;
        return std::move(line_);
    }

private:
    size_t width_;
    size_t used_ = 0;
    Line line_;
};

// Two digits after the point, "." whatever the locale.
std::string fixed2(double v) {
    if (!std::isfinite(v)) v = 0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buf, end) : "0.00";
}

std::string rateOrPending(bool ready, double bps) { return ready ? Fmt::rate(bps) : kPending; }

std::string bar(double percent, size_t cells) {
    const double share = std::clamp(std::isfinite(percent) ? percent / 100.0 : 0.0, 0.0, 1.0);
    const auto filled = static_cast<size_t>(std::lround(share * static_cast<double>(cells)));
    std::string out;
    for (size_t i = 0; i < cells; ++i) out += i < filled ? "\u2588" : "\u2591";
    return out;
}

// ---- Header panels -----------------------------------------------------------------

struct Panel {
    std::string title;
    std::string first, second;
    Style titleStyle = Style::title;
};

Panel cpuPanel(const Inputs& in, size_t w) {
    const auto& c = in.snapshot.cpu;
    Panel p;
    p.title = "CPU " + (in.ratesReady ? Fmt::percent(c.total) : std::string(kPending));
    std::string load = " load";
    for (double l : c.loadAverage) load += " " + fixed2(l);
    p.title += load;
    if (c.total >= 90 && in.ratesReady) p.titleStyle = Style::bad;
    std::vector<double> loads;
    for (const auto& core : c.cores) loads.push_back(core.load);
    p.first = "cores " + (in.ratesReady
                              ? sparkline(loads, std::min(loads.size(), w > 6 ? w - 6 : 0), 0, 100)
                              : std::string(kPending));
    p.second = sparkline(in.trails.cpu, w, 0, 100);
    return p;
}

Panel memoryPanel(const Inputs& in, size_t w) {
    const auto& m = in.snapshot.memory;
    Panel p;
    p.title = "Memory " + Fmt::bytes(m.used) + " of " + Fmt::bytes(m.total) + " (" +
              Fmt::percent(m.usedPercent(), 0) + ")";
    if (m.pressureLevel >= 4)
        p.titleStyle = Style::bad;
    else if (m.pressureLevel >= 2)
        p.titleStyle = Style::warn;
    const std::string pressure = " " + m.pressureLabel() + " " + Fmt::percent(m.pressurePercent, 0);
    const size_t barCells = w > width(pressure) + 4 ? std::min<size_t>(20, w - width(pressure)) : 0;
    p.first = bar(m.usedPercent(), barCells) + pressure;
    p.second = "swap " + Fmt::bytes(m.swapUsed) +
               (m.swapTotal > 0 ? " of " + Fmt::bytes(m.swapTotal) : "") + ", cached " +
               Fmt::bytes(m.cached);
    return p;
}

Panel networkPanel(const Inputs& in, size_t w) {
    const auto& n = in.snapshot.network;
    const auto& d = in.snapshot.disk;
    Panel p;
    p.title = "Network " + (n.interface.empty() ? std::string("none") : n.interface) + ", disk";
    std::string net = "\u2193" + rateOrPending(in.ratesReady, n.downBps) + " \u2191" +
                      rateOrPending(in.ratesReady, n.upBps) + " ";
    std::vector<double> traffic;
    for (size_t i = 0; i < in.trails.netIn.size() && i < in.trails.netOut.size(); ++i)
        traffic.push_back(in.trails.netIn[i] + in.trails.netOut[i]);
    p.first = net + (width(net) < w ? sparkline(traffic, w - width(net)) : "");
    std::string disk = "R " + rateOrPending(in.ratesReady, d.readBps) + " W " +
                       rateOrPending(in.ratesReady, d.writeBps) + " ";
    std::vector<double> io;
    for (size_t i = 0; i < in.trails.diskRead.size() && i < in.trails.diskWrite.size(); ++i)
        io.push_back(in.trails.diskRead[i] + in.trails.diskWrite[i]);
    p.second = disk + (width(disk) < w ? sparkline(io, w - width(disk)) : "");
    return p;
}

Panel gpuPowerPanel(const Inputs& in) {
    const auto& g = in.snapshot.gpu;
    const auto& pw = in.snapshot.power;
    Panel p;
    p.title = "GPU " + (in.ratesReady ? Fmt::percent(g.utilization) : std::string(kPending)) + " " +
              g.name;
    if (pw.valid) {
        p.first = "CPU " + Fmt::watts(pw.cpuW) + "  GPU " + Fmt::watts(pw.gpuW) + "  DRAM " +
                  Fmt::watts(pw.dramW);
        p.second = "package " + Fmt::watts(pw.packageW());
    } else {
        p.first = "power readings not available";
    }
    if (in.snapshot.battery.systemPowerW > 0) {
        p.second += std::string(p.second.empty() ? "" : ", ") + "system " +
                    Fmt::watts(in.snapshot.battery.systemPowerW);
    }
    return p;
}

Panel heatPanel(const Inputs& in) {
    const auto& s = in.snapshot.sensors;
    Panel p;
    if (s.sensors.empty()) {
        p.title = "Temperature";
        p.first = "no temperature sensors";
    } else {
        p.title = "Temperature " + Fmt::temp(s.hottest) +
                  (s.hottestName.empty() ? "" : " " + s.hottestName);
        if (s.hottest >= 95)
            p.titleStyle = Style::bad;
        else if (s.hottest >= 85)
            p.titleStyle = Style::warn;
        p.first = "CPU " + Fmt::temp(s.cpuTemp) + "  GPU " + Fmt::temp(s.gpuTemp);
    }
    if (s.fans.empty()) {
        p.second = "no fans";
    } else {
        p.second = "fans";
        for (const auto& f : s.fans)
            p.second += " " + Fmt::rpm(f.rpm) + (f.manual ? " manual" : " auto");
    }
    return p;
}

Panel batteryPanel(const Inputs& in) {
    const auto& b = in.snapshot.battery;
    Panel p;
    if (!b.present) {
        p.title = "Battery none";
        p.first = b.isPluggedIn ? "on power" : "";
    } else {
        const std::string state =
            b.isCharging ? "charging" : (b.isPluggedIn ? "plugged in" : "on battery");
        p.title = "Battery " + Fmt::percent(b.percent, 0) + " " + state;
        if (!b.isPluggedIn && b.percent <= 10) p.titleStyle = Style::bad;
        std::string remaining;
        if (!b.isPluggedIn || b.isCharging)
            remaining = Fmt::minutes(static_cast<int>(b.timeRemaining)) +
                        (b.isCharging ? " to full, " : " left, ");
        p.first = remaining + "health " + Fmt::percent(b.health, 0);
    }
    p.second = in.chargeLimit ? *in.chargeLimit : "charge limit: helper not running";
    return p;
}

std::vector<Line> header(const Inputs& in, size_t width, size_t panelRows) {
    std::vector<Line> out;
    if (panelRows == 0) return out;
    const size_t columns = std::clamp<size_t>(width / kPanelWidth, 1, 6);
    const size_t cell = width / columns;
    const size_t inner = cell - 1;  // one blank between panels
    std::vector<Panel> panels{cpuPanel(in, inner), memoryPanel(in, inner), networkPanel(in, inner),
                              gpuPowerPanel(in),   heatPanel(in),          batteryPanel(in)};
    panels.resize(std::min(panels.size(), panelRows * columns));
    const size_t rows = (panels.size() + columns - 1) / columns;
    for (size_t r = 0; r < rows; ++r) {
        LineBuilder lines[kPanelHeight] = {LineBuilder(width), LineBuilder(width),
                                           LineBuilder(width)};
        for (size_t c = 0; c < columns; ++c) {
            const size_t i = r * columns + c;
            if (i >= panels.size()) break;
            const Panel& p = panels[i];
            lines[0].add(padRight(p.title, inner), p.titleStyle);
            lines[1].add(padRight(p.first, inner));
            lines[2].add(padRight(p.second, inner), Style::dim);
            if (c + 1 < columns)
                for (auto& l : lines) l.add(" ");
        }
        for (auto& l : lines) out.push_back(l.done());
    }
    return out;
}

// ---- Tables ------------------------------------------------------------------------

struct Column {
    std::string title;
    size_t cells = 0;
    bool right = true;
    int drop = 0;       // dropped when the width runs out, the highest first; 0 never
    bool flex = false;  // takes the width left over
};

// The columns that fit `width` (one blank between columns) and the flexible column's
// width, dropping in rank order.
std::vector<size_t> fitColumns(std::vector<Column>& cols, size_t width) {
    std::vector<size_t> kept(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) kept[i] = i;
    auto total = [&] {
        size_t t = 0;
        for (size_t i : kept) t += cols[i].cells;
        return t + (kept.empty() ? 0 : kept.size() - 1);
    };
    while (total() > width) {
        auto worst = std::max_element(kept.begin(), kept.end(), [&](size_t a, size_t b) {
            return cols[a].drop < cols[b].drop;
        });
        if (worst == kept.end() || cols[*worst].drop == 0) break;
        kept.erase(worst);
    }
    const size_t used = total();
    for (size_t i : kept)
        if (cols[i].flex) {
            // Names wider than this gain nothing; the rest stays blank at the right.
            if (used < width)
                cols[i].cells +=
                    std::min(width - used, size_t{48} - std::min<size_t>(48, cols[i].cells));
            else
                cols[i].cells -= std::min(cols[i].cells - 1, used - width);
        }
    return kept;
}

Line tableLine(const std::vector<Column>& cols, const std::vector<size_t>& kept,
               const std::vector<std::string>& cells, size_t width, Style style) {
    std::string text;
    for (size_t k = 0; k < kept.size(); ++k) {
        const Column& c = cols[kept[k]];
        if (k > 0) text += ' ';
        text += c.right ? padLeft(cells[kept[k]], c.cells) : padRight(cells[kept[k]], c.cells);
    }
    return line(text, width, style);
}

// Header, then the rows from the one that keeps `selected` on screen.
void table(std::vector<Line>& out, std::vector<Column> cols,
           const std::vector<std::vector<std::string>>& rows, std::optional<size_t> selected,
           size_t width, size_t height) {
    if (height == 0) return;
    const auto kept = fitColumns(cols, width);
    std::vector<std::string> titles;
    for (const auto& c : cols) titles.push_back(c.title);
    out.push_back(tableLine(cols, kept, titles, width, Style::header));
    const size_t room = height - 1;
    size_t first = 0;
    if (selected && *selected >= room) first = *selected - room + 1;
    for (size_t i = first; i < rows.size() && i < first + room; ++i)
        out.push_back(tableLine(cols, kept, rows[i], width,
                                selected && *selected == i ? Style::selected : Style::normal));
}

std::string sortTitle(const char* title, Metric m, Metric ranked) {
    return std::string(title) + (m == ranked ? "*" : "");
}

// The sorted metric's column is never dropped.
int dropUnlessRanked(int rank, Metric m, Metric ranked) { return m == ranked ? 0 : rank; }

std::string pending(bool ready, const std::string& text) { return ready ? text : kPending; }

void appsView(std::vector<Line>& out, const Inputs& in, const State& st, size_t width,
              size_t height) {
    const Metric r = st.metric;
    std::vector<Column> cols{
        {"APP", 12, false, 0, true},
        {"PID", 7, true, 5},
        {"PROCS", 5, true, 6},
        {"THREADS", 7, true, 7},
        {sortTitle("CPU", Metric::cpu, r), 7, true, 0},
        {sortTitle("MEMORY", Metric::memory, r), 9, true, 0},
        {sortTitle("ENERGY", Metric::power, r), 8, true, dropUnlessRanked(1, Metric::power, r)},
        {sortTitle("GPU", Metric::gpu, r), 6, true, dropUnlessRanked(2, Metric::gpu, r)},
        {sortTitle("DISK R/W", Metric::disk, r), 11, true, dropUnlessRanked(3, Metric::disk, r)},
        {sortTitle("NET IN/OUT", Metric::network, r), 11, true,
         dropUnlessRanked(4, Metric::network, r)},
    };
    const bool ok = in.ratesReady;
    std::vector<std::vector<std::string>> rows;
    for (const AppGroup* g : visibleApps(in, st))
        rows.push_back(
            {g->name, std::to_string(g->mainPid()),
             Fmt::number(static_cast<int64_t>(g->processes.size())), Fmt::number(g->threads()),
             pending(ok, Fmt::cpu(g->cpu())), Fmt::bytes(g->memory()),
             pending(ok, Fmt::watts(g->powerW())), pending(ok, Fmt::percent(g->gpu())),
             pending(ok,
                     Fmt::shortRate(g->diskReadBps()) + "/" + Fmt::shortRate(g->diskWriteBps())),
             pending(ok, Fmt::shortRate(g->netInBps()) + "/" + Fmt::shortRate(g->netOutBps()))});
    if (rows.empty() && height > 1) {
        out.push_back(line("", width));
        out.push_back(
            line(st.filter.empty() ? "No apps." : "Nothing matches \u201c" + st.filter + "\u201d.",
                 width, Style::dim));
        return;
    }
    table(out, cols, rows, st.selected, width, height);
}

void processesView(std::vector<Line>& out, const Inputs& in, const State& st, size_t width,
                   size_t height) {
    const Metric r = st.metric;
    if (st.openApp && height > 0) {
        std::string name = *st.openApp;
        for (const auto& g : in.snapshot.apps)
            if (g.id == *st.openApp) name = g.name;
        out.push_back(line("Processes of " + name + " (Esc goes back)", width, Style::title));
        --height;
    }
    std::vector<Column> cols{
        {"PID", 7, true, 0},
        {"NAME", 12, false, 0, true},
        {"APP", 16, false, 3},
        {"USER", 10, false, 4},
        {sortTitle("CPU", Metric::cpu, r), 7, true, 0},
        {sortTitle("MEMORY", Metric::memory, r), 9, true, 0},
        {sortTitle("ENERGY", Metric::power, r), 8, true, dropUnlessRanked(6, Metric::power, r)},
        {sortTitle("GPU", Metric::gpu, r), 6, true, dropUnlessRanked(5, Metric::gpu, r)},
        {sortTitle("DISK R/W", Metric::disk, r), 11, true, dropUnlessRanked(2, Metric::disk, r)},
        {sortTitle("NET IN/OUT", Metric::network, r), 11, true,
         dropUnlessRanked(1, Metric::network, r)},
        {"THREADS", 7, true, 7},
    };
    const bool ok = in.ratesReady;
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : visibleProcesses(in, st)) {
        const ProcessSample& p = *row.process;
        rows.push_back(
            {std::to_string(p.pid), p.name, row.app->name, p.user, pending(ok, Fmt::cpu(p.cpu)),
             Fmt::bytes(p.memory), pending(ok, Fmt::watts(p.powerW)),
             pending(ok, Fmt::percent(p.gpu)),
             pending(ok, Fmt::shortRate(p.diskReadBps) + "/" + Fmt::shortRate(p.diskWriteBps)),
             pending(ok, Fmt::shortRate(p.netInBps) + "/" + Fmt::shortRate(p.netOutBps)),
             Fmt::number(p.threads)});
    }
    if (rows.empty() && height > 1) {
        out.push_back(line("", width));
        out.push_back(line(st.filter.empty() ? "No processes."
                                             : "No process matches \u201c" + st.filter + "\u201d.",
                           width, Style::dim));
        return;
    }
    table(out, cols, rows, st.selected, width, height);
}

void portsView(std::vector<Line>& out, const Inputs& in, const State& st, size_t width,
               size_t height) {
    std::vector<Column> cols{
        {"PORT", 6, true, 0},    {"ADDRESS", 16, false, 2},
        {"PID", 7, true, 0},     {"PROCESS", 12, false, 0, true},
        {"REACH", 10, false, 1},
    };
    std::vector<std::vector<std::string>> rows;
    for (const auto& l : in.ports)
        rows.push_back({std::to_string(l.port), l.address, std::to_string(l.pid), l.processName,
                        l.isLocalOnly ? "local only" : "network"});
    if (rows.empty() && height > 1) {
        out.push_back(line("", width));
        out.push_back(line("No listening ports.", width, Style::dim));
        return;
    }
    table(out, cols, rows, st.selected, width, height);
}

void agentsView(std::vector<Line>& out, const Inputs& in, const State& st, size_t width,
                size_t height) {
    const auto& a = in.agents;
    std::vector<Line> below;
    below.push_back(line("Tokens today", width, Style::title));
    if (a.claudeTokens.empty() && a.codexTokens.total() == 0)
        below.push_back(line("  none counted", width, Style::dim));
    auto usage = [&](const std::string& label, const TokenUsage& u) {
        below.push_back(line("  " + label + ": " + Fmt::number(u.total()) + " tokens (input " +
                                 Fmt::number(u.input) + ", output " + Fmt::number(u.output) +
                                 ", cache read " + Fmt::number(u.cacheRead) + ", cache write " +
                                 Fmt::number(u.cacheWrite) + ")",
                             width));
        for (const auto& [model, n] : u.byModel)
            below.push_back(
                line("    " + padRight(model, 32) + " " + Fmt::number(n), width, Style::dim));
    };
    for (const auto& [label, u] : a.claudeTokens) usage(label, u);
    if (a.codexTokens.total() > 0) usage("Codex", a.codexTokens);
    below.push_back(line("Plan limits", width, Style::title));
    if (a.limitsPending)
        below.push_back(line("  asking the providers\u2026", width, Style::dim));
    else if (a.limits.empty())
        below.push_back(line("  not signed in to Claude Code or Codex", width, Style::dim));
    for (const auto& l : a.limits) {
        if (l.error) {
            below.push_back(line("  " + l.provider + ": " + *l.error, width, Style::warn));
            continue;
        }
        const Style s =
            l.usedPercent >= 90 ? Style::bad : (l.usedPercent >= 75 ? Style::warn : Style::normal);
        std::string text = "  " + l.provider + (l.plan.empty() ? "" : " " + l.plan) + " " +
                           l.window + "  " + bar(l.usedPercent, 10) + " " +
                           Fmt::percent(l.usedPercent, 0) + " used";
        const std::string reset = l.resetText(in.now), pace = l.pace(in.now);
        if (!reset.empty()) text += ", " + reset;
        if (!pace.empty()) text += ", " + pace;
        below.push_back(line(text, width, s));
    }

    const size_t tableHeight =
        height > below.size() + 1 ? height - below.size() - 1 : std::min<size_t>(height, 3);
    if (a.sessions.empty()) {
        if (tableHeight > 0) out.push_back(line("No coding agents running.", width, Style::dim));
    } else {
        std::vector<Column> cols{
            {"PID", 7, true, 0},      {"AGENT", 14, false, 0},   {"PROJECT", 10, false, 0, true},
            {"STATUS", 15, false, 0}, {"CPU", 7, true, 3},       {"MEMORY", 9, true, 2},
            {"CHILDREN", 8, true, 5}, {"ACCOUNT", 12, false, 4}, {"STARTED", 12, false, 1},
        };
        std::vector<std::vector<std::string>> rows;
        for (const auto& s : a.sessions)
            rows.push_back({std::to_string(s.pid), s.agent, s.project.empty() ? "-" : s.project,
                            s.status, Fmt::cpu(s.cpu), Fmt::bytes(s.memory),
                            std::to_string(s.childCount), s.account,
                            Fmt::duration(std::max(0.0, in.now - s.startTime)) + " ago"});
        table(out, cols, rows, st.selected, width, tableHeight);
    }
    if (out.size() < height) out.push_back(line("", width));
    for (auto& l : below) {
        if (out.size() >= height) break;
        out.push_back(std::move(l));
    }
}

void historyView(std::vector<Line>& out, const Inputs& in, const State& st, size_t width,
                 size_t height) {
    if (height == 0) return;
    if (!in.history.available) {
        out.push_back(line(
            "No history has been recorded" + (in.history.path.empty()
                                                  ? std::string(".")
                                                  : " (no database at " + in.history.path + ")."),
            width, Style::warn));
        if (height > 1) out.push_back(line("Start recording with: velko record", width));
        if (height > 2)
            out.push_back(line("It keeps one row a minute; this view draws it once there is some.",
                               width, Style::dim));
        return;
    }
    LineBuilder title(width);
    title.add(std::string(st.chartColumn.rawValue()) + " over " + st.chartRange.text(),
              Style::title);
    title.add("   \u2190 \u2192 column   1 hour  2 day  3 week  4 month", Style::dim);
    out.push_back(title.done());
    if (height < 2) return;
    for (auto& l : chart(in.history.points, st.chartColumn, width, height - 1, ChartStyle::blocks))
        out.push_back(line(l, width));
}

void inspectView(std::vector<Line>& out, const Inputs& in, const State& st, size_t width,
                 size_t height) {
    if (height == 0) return;
    const int32_t pid = *st.inspectPid;
    if (!in.inspected || in.inspected->pid != pid) {
        out.push_back(
            line("Process " + std::to_string(pid) + " has ended or cannot be read. (Esc goes back)",
                 width, Style::warn));
        return;
    }
    const auto& d = *in.inspected;
    out.push_back(line(
        "Process " + std::to_string(pid) + " " + d.name + " (Esc goes back, \u2191 \u2193 scroll)",
        width, Style::title));
    std::vector<std::string> lines;
    const std::string report = Inspector::text(d);
    size_t start = 0;
    while (start <= report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        if (end > start || end < report.size()) lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    const size_t room = height - 1;
    const size_t first = std::min(st.selected, lines.size() > room ? lines.size() - room : 0);
    for (size_t i = first; i < lines.size() && i < first + room; ++i)
        out.push_back(line(lines[i], width));
}

void helpView(std::vector<Line>& out, size_t width, size_t height) {
    for (const auto& h : helpLines()) {
        if (out.size() >= height) break;
        out.push_back(line(h, width));
    }
}

// ---- Fixed lines ---------------------------------------------------------------------

Line problemsLine(const Inputs& in, size_t width) {
    const auto problems = Diagnosis::problems(in.snapshot);
    LineBuilder b(width);
    if (problems.empty()) {
        b.add("Problems: ", Style::dim).add("none", Style::good);
    } else {
        b.add("Problems: ", Style::dim).add(problems.front(), Style::warn);
        if (problems.size() > 1)
            b.add(" (+" + std::to_string(problems.size() - 1) + " more)", Style::dim);
    }
    return b.done();
}

Line tabsLine(const Inputs& in, const State& st, size_t width) {
    LineBuilder b(width);
    for (int v = 0; v < 5; ++v) {
        const auto view = static_cast<View>(v);
        b.add(std::string(" ") + viewTitle(view) + " ",
              view == st.view ? Style::selected : Style::normal);
        b.add(" ");
    }
    std::string right = "sorted by " + std::string(st.metric.title());
    right += ", " + Fmt::number(in.snapshot.processCount) + " processes";
    if (b.used() + Dashboard::width(right) + 1 <= width) {
        b.add(std::string(width - b.used() - Dashboard::width(right), ' '));
        b.add(right, Style::dim);
    }
    return b.done(Style::normal);
}

Line statusLine(const State& st, size_t width) {
    LineBuilder b(width);
    if (st.editing) {
        b.add("/", Style::key).add(st.draft + "\u258f");
        if (!st.filterError.empty())
            b.add("  ")
                .add(st.filterError, Style::bad)
                .add(st.filter.empty() ? "" : "; showing \u201c" + st.filter + "\u201d",
                     Style::dim);
    } else if (!st.question.empty()) {
        b.add(st.question, Style::warn);
    } else if (!st.message.empty()) {
        b.add(st.message);
    } else if (!st.filter.empty()) {
        b.add("filter ", Style::dim).add(st.filter).add("  (/ changes it)", Style::dim);
    }
    return b.done();
}

Line footerLine(size_t width) {
    static const std::pair<const char*, const char*> keys[] = {
        {"c m p g d n", "sort"}, {"/", "filter"}, {"Enter", "open"}, {"k", "quit app"},
        {"Tab", "view"},         {"?", "help"},   {"q", "leave"},
    };
    LineBuilder b(width);
    for (const auto& [key, what] : keys) {
        b.add(key, Style::key).add(std::string(" ") + what + "  ");
    }
    return b.done(Style::dim);
}

}  // namespace

std::vector<std::string> helpLines() {
    return {
        "Keys",
        "  c m p g d n   sort by CPU, memory, energy, GPU, disk or network",
        "  /             filter as in velko find: words, /regex/, cpu>50, mem>2gb, user:NAME,",
        "                pid:N, port:N, is:suspended, is:new; Enter keeps it, Esc leaves it",
        "  Enter         open the selected app's processes, or inspect the selected process",
        "  k             quit the selected app (asks first)",
        "  Tab, S-Tab    next or previous view: Apps, Processes, Ports, Agents, History",
        "  \u2191 \u2193 PgUp PgDn  move the selection; Home and End jump",
        "  \u2190 \u2192, 1 2 3 4   History: the column, and the range (hour, day, week, month)",
        "  ?             this help (any key closes it)",
        "  Esc           back out of a process or an app; leaves at the top",
        "  q             leave",
    };
}

size_t tableRows(const Inputs& in, const State& st, size_t width, size_t height) {
    (void)in;
    (void)st;
    // Lines between the tabs and the status line, less the table's header.
    if (width < kMinWidth || height < kMinHeight) return 0;
    const size_t fixed = 4;  // problems, tabs, status, footer
    const size_t panelRows =
        std::min<size_t>((height - fixed - 4) / kPanelHeight, height / 2 / kPanelHeight);
    const size_t columns = std::clamp<size_t>(width / kPanelWidth, 1, 6);
    const size_t headerLines = std::min(panelRows, (6 + columns - 1) / columns) * kPanelHeight;
    return height - fixed - headerLines - 1;
}

Screen render(const Inputs& in, const State& st, size_t width, size_t height) {
    Screen screen;
    if (width < kMinWidth || height < kMinHeight) {
        if (height > 0 && width > 0)
            screen.push_back(
                line("Too small: velko watch needs at least " + std::to_string(kMinWidth) +
                         "\u00d7" + std::to_string(kMinHeight) + ", this terminal is " +
                         std::to_string(width) + "\u00d7" + std::to_string(height) + ".",
                     width, Style::warn));
        while (screen.size() < height) screen.push_back(line("", width));
        return screen;
    }
    const size_t fixed = 4;  // problems, tabs, status, footer
    // The header takes at most half the screen and leaves the table four lines; panels
    // beyond that drop from the end of their order (battery first, CPU last).
    const size_t panelRows =
        std::min<size_t>((height - fixed - 4) / kPanelHeight, height / 2 / kPanelHeight);
    screen = header(in, width, panelRows);
    screen.push_back(problemsLine(in, width));
    screen.push_back(tabsLine(in, st, width));

    const size_t body = height - screen.size() - 2;
    std::vector<Line> content;
    if (in.processesPending && !st.help && (st.view == View::apps || st.view == View::processes)) {
        content.push_back(line("", width));
        content.push_back(line("Reading the process table\u2026", width, Style::dim));
    } else if (st.help)
        helpView(content, width, body);
    else if (st.inspectPid)
        inspectView(content, in, st, width, body);
    else
        switch (st.view) {
            case View::apps:
                appsView(content, in, st, width, body);
                break;
            case View::processes:
                processesView(content, in, st, width, body);
                break;
            case View::ports:
                portsView(content, in, st, width, body);
                break;
            case View::agents:
                agentsView(content, in, st, width, body);
                break;
            case View::history:
                historyView(content, in, st, width, body);
                break;
        }
    content.resize(std::min(content.size(), body));
    for (auto& l : content) screen.push_back(std::move(l));
    while (screen.size() < height - 2) screen.push_back(line("", width));
    screen.push_back(statusLine(st, width));
    screen.push_back(footerLine(width));
    return screen;
}

}  // namespace velko::Dashboard
