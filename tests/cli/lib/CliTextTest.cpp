// The velko command's text, drawn from typed rows: aligned tables, the app, match, port
// and awake tables, the status lines and the history command's sparkline and app table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "HistoryText.hpp"
#include "StatusText.hpp"
#include "TextOutput.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {
namespace {

TEST(CliTable, PadsByCharactersAlignsAndLeavesNoTrailingBlanks) {
    // "é" and "€" are several bytes but one column each; the last column's padding and
    // a short row's missing cells leave no blanks at the line ends.
    const std::string out =
        table({{"NAME", "N", "NOTE"}, {"café", "12", "x"}, {"€", "3"}, {"ab", "100", "long note"}},
              {false, true});
    EXPECT_EQ(out,
              "NAME    N  NOTE\n"
              "café   12  x\n"
              "€       3\n"
              "ab    100  long note\n");
    EXPECT_EQ(table({}, {}), "");
}

Queries::AppRow row(const std::string& name, int32_t pid, size_t processes) {
    Queries::AppRow r;
    r.name = name;
    r.pid = pid;
    r.processes = processes;
    r.cpuPercent = 12.5;
    r.memory = 1500000000;
    return r;
}

TEST(CliTable, AppTableMarksTheRankedColumnOnly) {
    const std::vector<Queries::AppRow> rows{row("Firefox", 2000, 12), row("bash", 1, 1)};
    const std::string plain = appTable(rows);
    EXPECT_EQ(plain.substr(0, plain.find('\n')).find('*'), std::string::npos) << plain;
    const std::string ranked = appTable(rows, Metric::memory);
    const std::string header = ranked.substr(0, ranked.find('\n'));
    EXPECT_NE(header.find("MEMORY*"), std::string::npos) << header;
    EXPECT_EQ(header.find("CPU*"), std::string::npos) << header;
    // One line per row after the header, each naming its app and main pid.
    const std::string second = ranked.substr(ranked.find('\n') + 1);
    EXPECT_EQ(second.rfind("Firefox", 0), 0u) << ranked;
    EXPECT_NE(second.find(" 2000 "), std::string::npos) << ranked;
    EXPECT_NE(second.find("1.5 GB"), std::string::npos) << ranked;
}

TEST(CliTable, MatchesTableListsMatchingProcessesAndCountsTheRest) {
    auto many = row("Workers", 100, 30);
    many.matchingProcesses =
        std::vector<Queries::ProcessMatch>{{100, "worker", 1.5, 1000}, {101, "worker", 0, 2000}};
    auto all = row("Editor", 7, 1);
    all.matchingProcesses = std::vector<Queries::ProcessMatch>{{7, "editor", 3, 5000}};
    auto none = row("Quiet", 9, 2);
    none.matchingProcesses = std::vector<Queries::ProcessMatch>{};
    const std::string out = matchesTable({many, all, none});
    EXPECT_EQ(out.rfind(appTable({many, all, none}), 0), 0u) << "the app table comes first";
    // Every process of Editor is shown, so no count; Quiet has no table of its own.
    EXPECT_EQ(out.substr(appTable({many, all, none}).size()),
              "\n"
              "  Workers   PID   CPU  MEMORY\n"
              "    worker  100  1.5%  1.0 KB\n"
              "    worker  101  0.0%  2.0 KB\n"
              "    (30 processes in all)\n"
              "\n"
              "  Editor    PID   CPU  MEMORY\n"
              "    editor    7  3.0%  5.0 KB\n");
}

TEST(CliTable, PortsTableNeverMakesUpAnOwnerItCouldNotRead) {
    PortOwner known;
    known.port = {3000, "127.0.0.1", 812, "node", true, true};
    known.holderKind = "Project";
    known.holderName = "shop";
    PortOwner hidden;
    hidden.port = {22, "*", 0, "", false, false};
    hidden.holderKind = "System";
    EXPECT_EQ(
        portsTable({known, hidden}),
        "PORT  ADDRESS    PID  PROCESS  HELD BY                                    REACHABLE FROM\n"
        "3000  127.0.0.1  812  node     Project shop                               this machine\n"
        "  22  *            ?  ?        unknown (not readable without the helper)  network\n");
}

TEST(CliTable, AwakeTableShowsEachHolder) {
    // A lock that names no process id keeps its row, with the pid column blank.
    EXPECT_EQ(awakeTable({{"2210", "firefox-esr", "idle", "audio-playing", "block"},
                          {"", "restic", "sleep", "", {}}}),
              " PID  PROCESS      TYPE   REASON\n"
              "2210  firefox-esr  idle   audio-playing\n"
              "      restic       sleep\n");
}

TEST(CliText, DecimalUsesAPointAndShowsNothingOddForBadNumbers) {
    EXPECT_EQ(decimal(1.25, 1), "1.2");  // to nearest, ties to even on the binary value
    EXPECT_EQ(decimal(3, 2), "3.00");
    EXPECT_EQ(decimal(std::nan(""), 2), "0.00");
    EXPECT_EQ(decimal(std::numeric_limits<double>::infinity(), 1), "0.0");
}

TEST(CliStatusText, LinesSayOnlyWhatTheMachineHas) {
    SensorStats noCpuSensor;
    noCpuSensor.sensors = {{"nvme", "SSD", "Storage", 39}};
    noCpuSensor.hottest = 39;
    noCpuSensor.hottestName = "SSD";
    EXPECT_EQ(heatLine(noCpuSensor), "hottest 39°C (SSD)");
    EXPECT_EQ(heatLine({}), "no temperature sensors");

    SensorStats fans;
    fans.fans = {{0, "", 1200, 0, 6000, 0, false}, {1, "GPU fan", 2000, 0, 4000, 2000, true}};
    EXPECT_EQ(fansLine(fans),
              "Fan 0 1200 rpm (max 6000 rpm), GPU fan 2000 rpm (max 4000 rpm, manual)");
    EXPECT_EQ(fansLine({}), "none");

    EXPECT_EQ(gpuLine({}), "none");
    EXPECT_EQ(powerLine({}), "not available");

    struct Case {
        const char* scenario;
        BatteryStats battery;
        const char* line;
    };
    auto battery = [](bool charging, bool plugged, bool known) {
        BatteryStats b;
        b.present = true;
        b.capacityKnown = known;
        b.percent = 73;
        b.isCharging = charging;
        b.isPluggedIn = plugged;
        b.timeRemaining = 90;
        b.health = 82;
        b.cycleCount = 1;
        b.powerW = 18.9;
        return b;
    };
    for (const Case& c : std::vector<Case>{
             {"none", BatteryStats{}, "none"},
             {"no capacity", battery(false, false, false), "charge unknown"},
             {"on battery", battery(false, false, true),
              "73%, on battery, 1h 30m remaining, health 82%, 1 cycle, 19 W"},
             {"charging", battery(true, true, true),
              "73%, charging, 1h 30m to full, health 82%, 1 cycle, 19 W"},
             {"plugged in, held", battery(false, true, true),
              "73%, plugged in, health 82%, 1 cycle, 19 W"},
         }) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(batteryLine(c.battery), c.line);
    }
}

TEST(CliStatusText, SummaryHasALineForEveryPartAndNamesTheProblem) {
    Snapshot s;
    s.memory.total = 16000000000;
    s.memory.used = 15000000000;
    s.memory.swapUsed = 4000000000;
    s.memory.pressureLevel = 4;
    const std::string out = statusSummary(s);
    EXPECT_EQ(out.rfind("CPU ", 0), 0u) << out;
    for (const char* part :
         {"Memory", "GPU", "Disk", "Network", "Heat", "Fans", "Power", "Battery", "Processes"})
        EXPECT_NE(out.find(std::string("\n") + part + " "), std::string::npos) << part << "\n"
                                                                               << out;
    EXPECT_NE(out.find("\nProblems   Memory is critically low"), std::string::npos) << out;
}

TEST(CliStatusText, RecordingLineCountsSamplesAndAddsTheRates) {
    Snapshot s;
    s.cpu.total = 12.5;
    s.memory.used = 8000000000;
    s.disk.readBps = 1000;
    s.disk.writeBps = 2000;
    s.network.downBps = 500;
    s.network.upBps = 0;
    EXPECT_EQ(recordingLine(1, s),
              "1 sample · CPU 12.5% · memory 8.0 GB · disk 3.0 KB/s · ↓ 500 B/s ↑ 0 B/s");
    EXPECT_EQ(recordingLine(2, s).rfind("2 samples · ", 0), 0u);
}

std::vector<HistoryPoint> points(const std::vector<double>& values) {
    std::vector<HistoryPoint> out;
    for (size_t i = 0; i < values.size(); ++i)
        out.push_back({static_cast<Instant>(i * 60), values[i]});
    return out;
}

TEST(CliHistoryText, SparklineScalesBetweenLowestAndHighestAndAveragesDown) {
    EXPECT_EQ(sparkline({}, 60), "");
    EXPECT_EQ(sparkline(points({0, 50, 100}), 60), "▁▅█");
    EXPECT_EQ(sparkline(points({5, 5, 5}), 60), "▁▁▁");  // flat: no made-up swing
    // Six points in three cells: each cell the mean of two.
    EXPECT_EQ(sparkline(points({0, 0, 10, 10, 20, 20}), 3), "▁▅█");
    EXPECT_EQ(sparkline(points({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 4).size(),
              4 * std::string("▁").size());
}

TEST(CliHistoryText, TopAppsTableCutsLongNamesAndKeepsColumnsFixed) {
    AppUsageRow a;
    a.app = std::string(40, 'x');
    a.cpu = 25;
    a.memory = 1000;
    a.energy = 0.5;
    AppUsageRow b;
    b.app = "sh";
    const std::string out = topAppsTable({a, b});
    const auto lines = [&] {
        std::vector<std::string> l;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            l.push_back(out.substr(at, nl - at));
        return l;
    }();
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0].rfind("APP" + std::string(29, ' ') + "      CPU", 0), 0u) << out;
    EXPECT_EQ(lines[1].rfind(std::string(32, 'x') + " ", 0), 0u) << out;
    EXPECT_NE(lines[1].find("0.50 Wh"), std::string::npos) << out;
    EXPECT_EQ(lines[2].rfind("sh" + std::string(31, ' '), 0), 0u) << out;
    EXPECT_EQ(lines[0].size(), lines[1].size()) << out;

    // A short name is padded to the header's width.
    const std::string small = topAppsTable({b});
    EXPECT_EQ(small.rfind("APP      CPU", 0), 0u) << small;
    EXPECT_EQ(small.substr(small.find('\n') + 1).rfind("sh      0.0%", 0), 0u) << small;
}

}  // namespace
}  // namespace velko::cli
