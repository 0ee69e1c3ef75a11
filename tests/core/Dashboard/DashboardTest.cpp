/*
 * Checks the terminal dashboard without a terminal. A hand-built machine snapshot goes into
 * D::render, and the returned lines are measured in cells, searched for text or compared with
 * stored screens. Keys go through D::handleKey, which records the outcome in a State and returns
 * an Action when the caller has work to do, such as loading ports; the next render shows that
 * State. visibleApps and visibleProcesses give the rows for the same Inputs and State, so sorting
 * and filtering are checked without parsing a screen. The snapshot's numbers are shared: changing
 * one can move golden files, sort orders and expected strings in several tests at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "velko/Dashboard.hpp"

namespace velko {
namespace {

namespace D = Dashboard;

// Gives the fields that no test varies fixed values, so a caller sets only the extra rates its
// case needs. Uid 0 becomes "root" and any other uid "ana".
ProcessSample process(int32_t pid, std::string name, uint32_t uid, double cpu, uint64_t memory) {
    ProcessSample p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = uid;
    p.user = uid == 0 ? "root" : "ana";
    p.name = std::move(name);
    // Reads p.name because the parameter was moved from on the line above and its content can no
    // longer be relied on.
    p.path = "/usr/bin/" + p.name;
    p.cpu = cpu;
    p.memory = memory;
    p.threads = 4;
    p.startTime = 1'700'000'000;
    return p;
}

AppGroup app(std::string name, std::vector<ProcessSample> processes) {
    AppGroup g;
    // Must come before the move of name on the next line. State::openApp holds this prefixed id,
    // not the display name.
    g.id = "app:" + name;
    g.name = std::move(name);
    g.processes = std::move(processes);
    return g;
}

// A small machine: a busy compiler, a browser with helpers, an app with a wide
// (CJK) name, one with an emoji and a combining accent, and the system's processes.
D::Inputs fixture() {
    D::Inputs in;
    Snapshot& s = in.snapshot;
    // A fixed date, 100 seconds after the startTime that process() sets, so that nothing drawn
    // from the two depends on when the test runs.
    s.date = 1'700'000'100;
    s.cpu.total = 42.5;
    s.cpu.user = 30;
    s.cpu.system = 12.5;
    s.cpu.loadAverage = {2.5, 1.75, 1.25};
    for (int i = 0; i < 8; ++i) s.cpu.cores.push_back({i, "performance", i * 12.5});
    s.cpu.coreCount = 8;
    s.memory.total = 16'000'000'000;
    // Sizes here are round in decimal units: this one is expected on screen as "9.6 GB of 16.0
    // GB".
    s.memory.used = 9'600'000'000;
    s.memory.cached = 3'000'000'000;
    s.memory.swapUsed = 500'000'000;
    s.memory.swapTotal = 2'000'000'000;
    s.memory.pressurePercent = 12;
    s.gpu.name = "Test GPU";
    s.gpu.utilization = 7.5;
    s.power = {4.25, 1.5, 0, 0.75, true};
    s.battery.present = true;
    s.battery.percent = 81;
    s.battery.isCharging = true;
    s.battery.isPluggedIn = true;
    s.battery.timeRemaining = 42;
    s.battery.health = 97;
    s.sensors.sensors = {{"Tc0", "CPU die", "CPU", 61}};
    s.sensors.fans = {{0, "Fan 1", 2400, 1200, 6000, 2400, false}};
    s.sensors.cpuTemp = 61;
    s.sensors.gpuTemp = 48;
    s.sensors.hottest = 61;
    s.sensors.hottestName = "CPU die";
    s.network.interface = "eth0";
    s.network.downBps = 1'250'000;
    s.network.upBps = 64'000;
    s.disk.readBps = 2'000'000;
    s.disk.writeBps = 500'000;

    // The loads are spread so that each sort key has a clear winner. The compiler leads in CPU
    // (98.5 against the browser's 12 + 6.5) and in disk; the browser with its helper leads in
    // memory (1.5 + 0.4 = 1.9 GB), power, GPU and network.
    auto cc = process(4100, "cc1plus", 1001, 98.5, 900'000'000);
    cc.diskWriteBps = 3'000'000;
    auto browser = process(2200, "firefox", 1001, 12, 1'500'000'000);
    browser.netInBps = 800'000;
    browser.netOutBps = 20'000;
    browser.powerW = 2.5;
    auto helper = process(2201, "Web Content", 1001, 6.5, 400'000'000);
    helper.gpu = 3;
    s.apps = {
        app("cc1plus", {cc}),
        app("Firefox", {browser, helper}),
        app("微信客户端", {process(3000, "wechat", 1001, 3, 250'000'000)}),
        app("Café ☕ Notes", {process(3100, "cafe\xCC\x81", 1001, 1.5, 80'000'000)}),
        app("macOS", {process(1, "systemd", 0, 0.5, 12'000'000),
                      process(300, "journald", 0, 0.25, 40'000'000)}),
    };
    // Kept in step with the list above by hand: 1 + 2 + 1 + 1 + 2 processes, each with 4 threads,
    // makes 7 and 28.
    s.processCount = 7;
    s.threadCount = 28;
    in.ratesReady = true;
    // The current time is taken from the snapshot and not from the clock, which keeps the golden
    // screens repeatable.
    in.now = s.date;
    // Each trail entry is a copy, so the snapshot itself keeps its values. The three series have
    // different shapes: CPU climbs in steps of 7 and wraps below 100 (98 is followed by 5), the
    // download rate rises from 0 to 390,000 and the disk read rate falls from 400,000 to 10,000.
    for (int i = 0; i < 40; ++i) {
        Snapshot t = s;
        t.cpu.total = (i * 7) % 100;
        t.network.downBps = i * 10'000.0;
        t.disk.readBps = (40 - i) * 10'000.0;
        in.trails.push(t);
    }
    return in;
}

// Reads the bytes unchanged. A file that can't be opened gives an empty string, so a golden file
// that does not exist shows up as a failed comparison.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every line of a screen is exactly `width` cells and there are exactly `height`.
void expectExactGrid(const D::Screen& screen, size_t width, size_t height) {
    // A failed ASSERT leaves only this helper, not the test that called it. It stops the loop here
    // from running on a screen of the wrong height.
    ASSERT_EQ(screen.size(), height);
    for (size_t i = 0; i < screen.size(); ++i) {
        // Compares cells, not bytes: "微" is three bytes in UTF-8 but two cells, so the string's
        // size would say nothing about alignment.
        EXPECT_EQ(D::width(screen[i].text), width) << "line " << i << ": " << screen[i].text;
        for (const auto& span : screen[i].spans)
            EXPECT_LE(span.column + span.cells, width) << "line " << i;
    }
}

// The line that starts with `prefix` (after blanks); -1 when there is none.
long findLine(const D::Screen& screen, const std::string& prefix) {
    // The first match from the top wins. Searching backwards from position 0 can match only at the
    // start of the trimmed text, which makes it a prefix test.
    for (size_t i = 0; i < screen.size(); ++i) {
        const auto& t = screen[i].text;
        if (t.find_first_not_of(' ') != std::string::npos &&
            t.substr(t.find_first_not_of(' ')).rfind(prefix, 0) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// The cell at which `needle` starts in `text`; npos when absent.
size_t cellOf(const std::string& text, const std::string& needle) {
    // find gives a byte offset; measuring the text in front of it turns that into a screen column.
    const size_t at = text.find(needle);
    return at == std::string::npos ? at : D::width(text.substr(0, at));
}

class DashboardTest : public ::testing::Test {
protected:
    // Clock times are expected as text, for example 1'700'000'000 as "22:13", which holds only in
    // UTC. tzset makes the C library take up the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(DashboardTest, CellWidthsCountWideCharactersTwiceAndMarksNever) {
    struct Case {
        const char* text;
        size_t cells;
    };
    // In the escape case, "a", one replacement cell, the four characters "[31m" and "b" add up to
    // 7: the sequence is shown as text and not swallowed.
    const Case cases[] = {
        {"", 0},
        {"plain", 5},
        {"微信", 4},                      // wide
        {"ｆｕｌｌ", 8},                  // fullwidth
        {"e\xCC\x81", 1},                 // e + combining acute
        {"\xE2\x98\x95", 2},              // hot beverage, an emoji drawn two cells wide
        {"a\x1b[31mb", 7},                // the escape is drawn as one replacement cell
        {"\xFF\xFE", 2},                  // broken bytes, one replacement each
        {"\xE2\x96\x81\xE2\x96\x88", 2},  // block elements
    };
    for (const auto& c : cases) EXPECT_EQ(D::width(c.text), c.cells) << c.text;
}

TEST_F(DashboardTest, FitCutsWholeCharactersAndNeverEmitsControls) {
    struct Case {
        const char* text;
        size_t cells;
        const char* expected;
    };
    // The ellipsis takes one of the cells. With 5 cells, two wide characters and the ellipsis fill
    // them exactly; with 4, the second wide character would need a fifth cell, so the result is
    // only 3 cells wide. That is why the width is checked as an upper bound below.
    const Case cases[] = {
        {"firefox", 7, "firefox"},
        {"firefox", 6, "firef\u2026"},
        {"微信客户端", 5, "微信\u2026"},  // a wide character never half drawn
        {"微信客户端", 4, "微\u2026"},
        {"ab", 0, ""},
        {"a\x1b]0;title\x07z", 20, "a\uFFFD]0;title\uFFFDz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D::fit(c.text, c.cells), c.expected) << c.text << " in " << c.cells;
        EXPECT_LE(D::width(D::fit(c.text, c.cells)), c.cells);
    }
    EXPECT_EQ(D::padLeft("微", 4), "  微");
    // Text that is too long for the padding is cut just as fit cuts it.
    EXPECT_EQ(D::padRight("微信客户端", 5), "微信\u2026");
}

// Golden screens: regenerate with VELKO_UPDATE_GOLDEN=1 after a deliberate change, and
// read the diff.
TEST_F(DashboardTest, GoldenScreensAtThreeSizes) {
    const D::Inputs in = fixture();
    D::State st;
    for (auto [w, h] : {std::pair<size_t, size_t>{80, 24}, {120, 40}, {200, 60}}) {
        const D::Screen screen = D::render(in, st, w, h);
        expectExactGrid(screen, w, h);
        const std::string path = std::string(VELKO_FIXTURES) + "/dashboard/apps-" +
                                 std::to_string(w) + "x" + std::to_string(h) + ".txt";
        const std::string text = D::plain(screen) + "\n";
        // The temporary stream is closed at the end of this statement, before slurp opens the same
        // path. In update mode the comparison therefore reads back what was just written.
        if (std::getenv("VELKO_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(text, slurp(path)) << "at " << w << "x" << h;
    }
}

// The other views, each from the same snapshot with its own records.
TEST_F(DashboardTest, GoldenScreensOfTheOtherViews) {
    D::Inputs in = fixture();
    // The third value is the owning pid: 2200 and 3000 are the browser and the chat app of the
    // fixture. The number 3000 is a port in the first row and a pid in the second.
    in.ports = {{3000, "127.0.0.1", 2200, "firefox", true}, {8080, "*", 3000, "wechat", false}};
    AgentSession session;
    session.pid = 5100;
    session.agent = "Claude Code";
    session.project = "velko";
    session.status = "Working";
    session.startTime = in.now - 3720;
    session.memory = 420'000'000;
    session.cpu = 35;
    session.childCount = 3;
    session.account = "Default";
    in.agents.sessions = {session};
    TokenUsage usage;
    usage.input = 1200;
    usage.output = 340;
    usage.cacheRead = 56;
    // The model's total equals the sum of the parts above: 1200 + 340 + 56 = 1596.
    usage.byModel = {{"claude-sonnet", 1596}};
    in.agents.claudeTokens = {{"Claude", usage}};
    PlanLimit limit;
    limit.provider = "Claude";
    limit.window = "5-hour session";
    limit.usedPercent = 80;
    limit.windowSeconds = 5 * 3600;
    // One hour is left of a five-hour window, so 80% of the time has passed, the same share as
    // usedPercent.
    limit.resetsAt = in.now + 3600;
    limit.plan = "Max";
    in.agents.limits = {limit};

    struct Case {
        const char* name;
        size_t width, height;
        std::function<void(D::State&)> setUp;
    };
    const Case cases[] = {
        {"processes-of-firefox-80x24", 80, 24,
         [](D::State& st) {
             st.view = D::View::processes;
             st.openApp = "app:Firefox";
         }},
        {"ports-120x40", 120, 40, [](D::State& st) { st.view = D::View::ports; }},
        {"agents-120x40", 120, 40, [](D::State& st) { st.view = D::View::agents; }},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, so that an opened app or a chosen view does not carry over
        // into the next one.
        D::State st;
        c.setUp(st);
        const D::Screen screen = D::render(in, st, c.width, c.height);
        expectExactGrid(screen, c.width, c.height);
        const std::string path = std::string(VELKO_FIXTURES) + "/dashboard/" + c.name + ".txt";
        const std::string text = D::plain(screen) + "\n";
        if (std::getenv("VELKO_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(text, slurp(path)) << c.name;
    }
}

TEST_F(DashboardTest, NarrowScreensDropColumnsInTheirOrderAndKeepTheSortedOne) {
    const D::Inputs in = fixture();
    struct Case {
        size_t width;
        Metric metric;
        std::vector<const char*> present, absent;
    };
    // Read from wide to narrow, the rows give the order of dropping: THREADS and PROCS are gone at
    // 80 cells, PID and the two R/W and IN/OUT columns at 60, ENERGY and GPU at 40. The second row
    // at 60 sorts by network, and that column now stays although it is dropped at the same width
    // when sorting by CPU.
    const Case cases[] = {
        {200,
         Metric::cpu,
         {"APP", "PID", "PROCS", "THREADS", "CPU*", "MEMORY", "ENERGY", "GPU", "DISK R/W",
          "NET IN/OUT"},
         {}},
        {80,
         Metric::cpu,
         {"PID", "CPU*", "MEMORY", "ENERGY", "GPU", "DISK R/W", "NET IN/OUT"},
         {"THREADS", "PROCS"}},
        {60,
         Metric::cpu,
         {"CPU*", "MEMORY", "ENERGY", "GPU"},
         {"THREADS", "PROCS", "PID", "NET IN/OUT", "DISK R/W"}},
        {60, Metric::network, {"NET IN/OUT*", "CPU", "MEMORY"}, {"PID", "DISK R/W"}},
        {40, Metric::cpu, {"APP", "CPU*", "MEMORY"}, {"ENERGY", "GPU", "DISK R/W", "NET IN/OUT"}},
    };
    for (const auto& c : cases) {
        D::State st;
        st.metric = c.metric;
        const auto screen = D::render(in, st, c.width, 30);
        expectExactGrid(screen, c.width, 30);
        const long header = findLine(screen, "APP");
        ASSERT_GE(header, 0) << c.width;
        const std::string& t = screen[static_cast<size_t>(header)].text;
        // The star belongs to the title being looked for, so finding "CPU*" also proves that the
        // sorted column is marked.
        for (const char* p : c.present)
            EXPECT_NE(t.find(p), std::string::npos) << c.width << " lacks " << p << ": " << t;
        for (const char* a : c.absent)
            EXPECT_EQ(t.find(std::string(a) + " "), std::string::npos) << c.width << " has " << a;
    }
}

TEST_F(DashboardTest, WideNamesKeepTheColumnsAligned) {
    const D::Inputs in = fixture();
    D::State st;
    st.metric = Metric::memory;
    const auto screen = D::render(in, st, 120, 40);
    const long header = findLine(screen, "APP");
    ASSERT_GE(header, 0);
    // 7 is the length of "MEMORY*" with its sort mark, so this is the cell just after the title.
    const size_t memoryEnd = cellOf(screen[static_cast<size_t>(header)].text, "MEMORY*") + 7;
    // Each app's memory value ends under the end of its title, whatever its name holds.
    const std::vector<std::pair<std::string, std::string>> rows = {{"Firefox", "1.9 GB"},
                                                                   {"微信客户端", "250 MB"},
                                                                   {"Café ☕ Notes", "80.0 MB"},
                                                                   {"cc1plus", "900 MB"}};
    for (const auto& [name, memory] : rows) {
        const long at = findLine(screen, name);
        ASSERT_GE(at, 0) << name;
        const std::string& t = screen[static_cast<size_t>(at)].text;
        // The blanks around the value keep "1.9 GB" from matching inside a longer number; the 1
        // steps over the leading blank. The values are plain ASCII, so their size is also their
        // width. An absent value gives npos, and npos + 1 wraps to 0, which leaves just the
        // value's length.
        EXPECT_EQ(cellOf(t, " " + memory + " ") + 1 + memory.size(), memoryEnd) << t;
    }
}

TEST_F(DashboardTest, TooSmallATerminalGetsOneLineNotice) {
    const D::Inputs in = fixture();
    // The first two sizes each miss the 40 by 10 minimum by one, in width and then in height. At
    // 20 by 5 the notice itself has to fit in 20 cells.
    for (auto [w, h] : {std::pair<size_t, size_t>{39, 24}, {80, 9}, {20, 5}}) {
        const auto screen = D::render(in, D::State{}, w, h);
        expectExactGrid(screen, w, h);
        EXPECT_EQ(screen[0].text.rfind("Too small", 0), 0u) << screen[0].text;
        for (size_t i = 1; i < screen.size(); ++i) EXPECT_EQ(screen[i].text, std::string(w, ' '));
    }
    expectExactGrid(D::render(in, D::State{}, 40, 10), 40, 10);
    EXPECT_EQ(findLine(D::render(in, D::State{}, 40, 10), "Too small"), -1);
}

TEST_F(DashboardTest, FirstSampleShowsAbsoluteValuesAndMarksRatesAsPending) {
    D::Inputs in = fixture();
    in.ratesReady = false;
    const auto screen = D::render(in, D::State{}, 120, 40);
    const long row = findLine(screen, "Firefox");
    ASSERT_GE(row, 0);
    const std::string& t = screen[static_cast<size_t>(row)].text;
    EXPECT_NE(t.find("1.9 GB"), std::string::npos) << t;  // memory is absolute
    EXPECT_EQ(t.find("12.0%"), std::string::npos) << t;   // CPU is a rate
    EXPECT_NE(t.find("\u2026"), std::string::npos) << t;
    EXPECT_EQ(screen[0].text.rfind("CPU \u2026", 0), 0u) << screen[0].text;

    // Before the process table is read the header is drawn and the table says so.
    in.processesPending = true;
    const std::string early = D::plain(D::render(in, D::State{}, 120, 40));
    EXPECT_NE(early.find("Memory 9.6 GB of 16.0 GB"), std::string::npos) << early;
    EXPECT_NE(early.find("Reading the process table"), std::string::npos) << early;
    EXPECT_EQ(early.find("Firefox"), std::string::npos) << early;
}

TEST_F(DashboardTest, SortKeysReorderTheApps) {
    const D::Inputs in = fixture();
    struct Case {
        int key;
        const char* first;
    };
    // Power, GPU and network use are nonzero only in the browser app, and disk use only in the
    // compiler, so those four keys can't be confused with a tie.
    const Case cases[] = {{'m', "Firefox"}, {'c', "cc1plus"}, {'p', "Firefox"},
                          {'g', "Firefox"}, {'d', "cc1plus"}, {'n', "Firefox"}};
    for (const auto& c : cases) {
        D::State st;
        // Starts away from the top to show that a change of sort order moves the selection back to
        // the first row.
        st.selected = 3;
        EXPECT_EQ(D::handleKey(st, in, c.key), D::Action::none);
        EXPECT_EQ(st.selected, 0u);
        const auto apps = D::visibleApps(in, st);
        ASSERT_FALSE(apps.empty());
        EXPECT_EQ(apps.front()->name, c.first) << static_cast<char>(c.key);
    }
}

TEST_F(DashboardTest, LiveFilterNarrowsAndABadFilterKeepsTheLastGoodOne) {
    const D::Inputs in = fixture();
    D::State st;
    D::handleKey(st, in, '/');
    EXPECT_TRUE(st.editing);
    // The filter is applied after each character, without waiting for Enter.
    for (char c : std::string("fire")) D::handleKey(st, in, c);
    EXPECT_EQ(st.filter, "fire");
    ASSERT_EQ(D::visibleApps(in, st).size(), 1u);
    EXPECT_EQ(D::visibleApps(in, st).front()->name, "Firefox");

    // "fire cpu" is two words; "fire cpu>" does not parse: the error shows in the filter
    // line and the last filter that parsed stays in force.
    for (char c : std::string(" cpu")) D::handleKey(st, in, c);
    EXPECT_EQ(st.filter, "fire cpu");
    EXPECT_TRUE(D::visibleApps(in, st).empty());
    D::handleKey(st, in, '>');
    EXPECT_EQ(st.filter, "fire cpu");
    EXPECT_FALSE(st.filterError.empty());
    auto screen = D::render(in, st, 120, 40);
    const std::string status = screen[38].text;
    EXPECT_NE(status.find("/fire cpu>"), std::string::npos) << status;
    EXPECT_NE(status.find(st.filterError), std::string::npos) << status;
    EXPECT_NE(status.find("showing \u201cfire cpu\u201d"), std::string::npos) << status;

    // "fire cpu>5" parses on the way and is replaced by "fire cpu>50". The browser app uses 18.5,
    // so it passes the first and fails the second.
    for (char c : std::string("50")) D::handleKey(st, in, c);
    EXPECT_EQ(st.filter, "fire cpu>50");
    EXPECT_TRUE(D::visibleApps(in, st).empty());
    // The first backspace gives "fire cpu>5", the second "fire cpu>", which does not parse and so
    // leaves the former in force. Typing 5 again makes the text and the filter agree, and 18.5
    // passes.
    D::handleKey(st, in, D::keyBackspace);
    D::handleKey(st, in, D::keyBackspace);
    D::handleKey(st, in, '5');
    EXPECT_EQ(st.filter, "fire cpu>5");
    EXPECT_EQ(D::visibleApps(in, st).size(), 1u);

    // Enter keeps it, Esc while editing leaves the filter in force as it is.
    D::handleKey(st, in, D::keyEnter);
    EXPECT_FALSE(st.editing);
    EXPECT_EQ(st.filter, "fire cpu>5");
    // Editing starts from the filter in force and not from an empty line: the x makes "fire
    // cpu>5x". On an empty line a lone x would be a valid word and would replace the filter.
    D::handleKey(st, in, '/');
    D::handleKey(st, in, 'x');
    D::handleKey(st, in, D::keyEscape);
    EXPECT_FALSE(st.editing);
    EXPECT_EQ(st.filter, "fire cpu>5");  // "5x" is no number, so it never took over
    // Keys typed into the filter are not commands.
    D::handleKey(st, in, '/');
    D::handleKey(st, in, 'q');
    EXPECT_TRUE(st.editing);
}

TEST_F(DashboardTest, FilterErrorsSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* says;  // "" when the filter parses
    };
    // The long second entry puts every kind of term into one filter. A name without an operator is
    // just a word to search for, while "cpu>=" must be followed by a number.
    const Case cases[] = {
        {"", ""},
        {"chrome cpu>5 mem>=2gb user:root pid:12 port:3000 is:new is:suspended /fire.ox/", ""},
        {"/unclosed", "unclosed regular expression"},
        {"/a(b/", "not a valid regular expression"},
        {"pid:abc", "a process id is a whole number"},
        {"port:", "a port is a whole number"},
        {"user:", "user: needs a user name"},
        {"is:sleeping", "is: takes suspended or new"},
        {"mem>lots", "is not a number"},
        {"cpu>=", "is not a number"},
        {"net<", "net needs a number"},
        {"cpu", ""},  // a plain word
        {"power=2w", ""},
    };
    for (const auto& c : cases) {
        // Only a part of the message is compared, so the text around it may change without
        // breaking the test.
        const std::string why = D::filterError(c.text);
        if (*c.says == '\0')
            EXPECT_EQ(why, "") << c.text;
        else
            EXPECT_NE(why.find(c.says), std::string::npos) << c.text << " gave: " << why;
    }
}

TEST_F(DashboardTest, EnterOpensAnAppThenInspectsAProcessAndEscBacksOut) {
    D::Inputs in = fixture();
    D::State st;
    D::handleKey(st, in, 'm');  // Firefox first
    EXPECT_EQ(D::handleKey(st, in, D::keyEnter), D::Action::none);
    EXPECT_EQ(st.view, D::View::processes);
    ASSERT_TRUE(st.openApp);
    EXPECT_EQ(*st.openApp, "app:Firefox");
    // The order by memory chosen in the app list also holds inside the app: 1.5 GB puts pid 2200
    // ahead of 2201 with 0.4 GB.
    auto rows = D::visibleProcesses(in, st);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].process->pid, 2200);
    EXPECT_NE(findLine(D::render(in, st, 120, 40), "Processes of Firefox"), -1);

    D::handleKey(st, in, D::keyDown);
    // handleKey only notes the pid and returns inspect. Loading the details into Inputs is left to
    // the caller, a part played by the assignment to in.inspected below.
    EXPECT_EQ(D::handleKey(st, in, D::keyEnter), D::Action::inspect);
    ASSERT_TRUE(st.inspectPid);
    EXPECT_EQ(*st.inspectPid, 2201);
    // Before (or without) the details the view says so; with them it shows the report.
    EXPECT_NE(findLine(D::render(in, st, 120, 40), "Process 2201 has ended"), -1);
    ProcessDetails d;
    d.pid = 2201;
    d.name = "Web Content";
    d.listeningPorts = {8080};
    in.inspected = d;
    const auto screen = D::render(in, st, 120, 40);
    EXPECT_NE(findLine(screen, "Process 2201 Web Content"), -1);

    // Each Esc undoes one level: first the inspected process, then the opened app. Only in the app
    // list with nothing open does it ask to leave.
    D::handleKey(st, in, D::keyEscape);
    EXPECT_FALSE(st.inspectPid);
    EXPECT_EQ(st.view, D::View::processes);
    D::handleKey(st, in, D::keyEscape);
    EXPECT_FALSE(st.openApp);
    EXPECT_EQ(st.view, D::View::apps);
    EXPECT_EQ(D::handleKey(st, in, D::keyEscape), D::Action::leave);
}

TEST_F(DashboardTest, TabCyclesTheViewsAndAsksForTheirData) {
    const D::Inputs in = fixture();
    D::State st;
    // A new State starts in the app list, which therefore comes last, after a full round. The
    // actions mark the views whose records the caller must fetch; apps and processes are drawn
    // from the snapshot.
    const std::vector<std::pair<D::View, D::Action>> order = {
        {D::View::processes, D::Action::none},
        {D::View::ports, D::Action::refreshPorts},
        {D::View::agents, D::Action::refreshAgents},
        {D::View::history, D::Action::refreshHistory},
        {D::View::apps, D::Action::none},
    };
    for (const auto& [view, action] : order) {
        EXPECT_EQ(D::handleKey(st, in, D::keyTab), action);
        EXPECT_EQ(st.view, view);
        // The fixture has no ports, sessions or history points, so this also checks that views
        // without records fill the whole screen.
        expectExactGrid(D::render(in, st, 80, 24), 80, 24);
    }
    // Going backwards from the first view wraps to the last one and asks for its data just as Tab
    // does.
    EXPECT_EQ(D::handleKey(st, in, D::keyBackTab), D::Action::refreshHistory);
    EXPECT_EQ(st.view, D::View::history);
}

TEST_F(DashboardTest, QuitAsksWithTheVerdictAndOnlyYesQuits) {
    const D::Inputs in = fixture();
    D::State st;
    D::handleKey(st, in, 'm');
    // The key only opens the question. No quit action is returned until it is answered with y; n
    // clears the pending app and leaves a message.
    D::handleKey(st, in, 'k');
    ASSERT_TRUE(st.pendingQuit);
    EXPECT_EQ(st.pendingQuit->name, "Firefox");
    EXPECT_NE(st.question.find("2 processes will close"), std::string::npos) << st.question;
    EXPECT_NE(D::plain(D::render(in, st, 120, 40)).find(st.question), std::string::npos);
    EXPECT_EQ(D::handleKey(st, in, 'n'), D::Action::none);
    EXPECT_FALSE(st.pendingQuit);
    EXPECT_EQ(st.message, "Nothing was quit.");
    D::handleKey(st, in, 'k');
    EXPECT_EQ(D::handleKey(st, in, 'y'), D::Action::quitApp);

    // The system's processes are refused with canQuit's reason and nothing is asked.
    D::State sys;
    D::handleKey(sys, in, '/');
    for (char c : std::string("journald")) D::handleKey(sys, in, c);
    // Enter has to end the editing first, otherwise the k would become part of the filter text.
    // The filter reaches the system's group through a process name, since the app itself is called
    // "macOS".
    D::handleKey(sys, in, D::keyEnter);
    D::handleKey(sys, in, 'k');
    EXPECT_FALSE(sys.pendingQuit);
    EXPECT_NE(sys.message.find("won't be quit"), std::string::npos) << sys.message;
}

TEST_F(DashboardTest, HistoryViewWithoutADatabaseSaysHowToRecord) {
    D::Inputs in = fixture();
    in.history.path = "/nowhere/history.sqlite";
    D::State st;
    st.view = D::View::history;
    const std::string text = D::plain(D::render(in, st, 80, 24));
    EXPECT_NE(text.find("no database at /nowhere/history.sqlite"), std::string::npos) << text;
    EXPECT_NE(text.find("velko record"), std::string::npos) << text;

    in.history.available = true;
    // Sixty points one minute apart, with values from 10 to 69, so the highest value gives the
    // expected "69.0%".
    for (int i = 0; i < 60; ++i) in.history.points.push_back({1'700'000'000.0 + i * 60, 10.0 + i});
    const auto screen = D::render(in, st, 80, 24);
    expectExactGrid(screen, 80, 24);
    const std::string charted = D::plain(screen);
    EXPECT_NE(charted.find("cpu over 1 h"), std::string::npos) << charted;
    EXPECT_NE(charted.find("69.0%"), std::string::npos) << charted;  // the top of the value axis
    EXPECT_NE(charted.find("22:13"), std::string::npos) << charted;  // the first point's time
}

TEST_F(DashboardTest, ChartsFillTheirSizeWithLabelledAxes) {
    std::vector<HistoryPoint> points;
    // Ten points ten minutes apart span 90 minutes, from 22:13 to 23:43, and the values rise
    // evenly from 0 to 900.
    for (int i = 0; i < 10; ++i) points.push_back({1'700'000'000.0 + i * 600, i * 100.0});
    for (auto style : {D::ChartStyle::blocks, D::ChartStyle::braille}) {
        // Of the 8 lines, 0 to 5 hold the plot, 6 the horizontal axis with its corner and 7 the
        // times. The indexes below depend on this split.
        const auto lines = D::chart(points, SystemColumn::power, 50, 8, style);
        ASSERT_EQ(lines.size(), 8u);
        for (const auto& l : lines) EXPECT_LE(D::width(l), 50u) << l;
        EXPECT_NE(lines[0].find("900 W"), std::string::npos) << lines[0];
        EXPECT_NE(lines[5].find("0 mW"), std::string::npos) << lines[5];
        EXPECT_NE(lines[6].find("\u2514"), std::string::npos);
        EXPECT_NE(lines[7].find("22:13"), std::string::npos) << lines[7];
        EXPECT_NE(lines[7].find("23:43"), std::string::npos) << lines[7];
    }
    // The highest value reaches the top row, the lowest stays on the bottom one.
    const auto bars = D::chart(points, SystemColumn::power, 50, 8, D::ChartStyle::blocks);
    // The axis character U+2524 takes three bytes in UTF-8, so adding 3 leaves only the plot area.
    // Without it the checks on the first cell would see the axis label.
    const std::string top = bars[0].substr(bars[0].find("\u2524") + 3);
    EXPECT_EQ(top.front(), ' ') << bars[0];
    EXPECT_TRUE(top.ends_with("\u2588")) << bars[0];
    const std::string bottom = bars[5].substr(bars[5].find("\u2524") + 3);
    EXPECT_TRUE(bottom.starts_with(" ")) << bars[5];  // zero draws nothing
    // The last point is the maximum, so its bar fills every row from the bottom to the top.
    EXPECT_TRUE(bottom.ends_with("\u2588")) << bars[5];
    const auto braille = D::chart(points, SystemColumn::power, 50, 8, D::ChartStyle::braille);
    // These are the first two bytes of the UTF-8 form of U+2800 to U+283F, so a braille cell is
    // found whatever its exact dots are.
    EXPECT_NE(braille[0].find("\xE2\xA0"), std::string::npos);  // dots in the top row
    EXPECT_EQ(D::chart({}, SystemColumn::cpu, 50, 8, D::ChartStyle::blocks),
              std::vector<std::string>{"No points to draw."});
    // A width of 19 is too small for a chart, and a single line comes back in place of the 8 asked
    // for.
    EXPECT_EQ(D::chart(points, SystemColumn::cpu, 19, 8, D::ChartStyle::blocks).size(), 1u);
}

TEST_F(DashboardTest, SparklineScalesToTheGivenRangeAndRightAligns) {
    // Three values in five cells leave two blanks on the left. With eight bar heights, 50 of 100
    // lands on the fifth.
    EXPECT_EQ(D::sparkline({0, 50, 100}, 5, 0, 100), "  \u2581\u2585\u2588");
    // Only the newest values that fit are kept, here 3 and 4. On the scale from 0 to 4 they give
    // 0.75 and 1: 0.75 × 7 = 5.25 rounds to 5 steps above the lowest bar, which is U+2586.
    EXPECT_EQ(D::sparkline({1, 2, 3, 4}, 2, 0, 4), "\u2586\u2588");
    EXPECT_EQ(D::sparkline({}, 3), "   ");
}

}  // namespace
}  // namespace velko
