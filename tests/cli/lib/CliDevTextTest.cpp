// The text of the developer and device commands: projects with their processes, idle
// terminals, stuck processes and ports; coding-agent sessions, token counts and plan
// limits; volumes with their open files; Bluetooth devices and their batteries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentsText.hpp"
#include "DevicesText.hpp"
#include "ProjectsText.hpp"
#include "TextOutput.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {
namespace {

TEST(CliProjectsText, ShowsEachPartOnlyWhenItHasSomething) {
    const Instant now = 1700010000;
    DevProcess server;
    server.pid = 812;
    server.name = "node";
    server.cpu = 0;
    server.memory = 50000000;
    server.ports = {3000, 3001};
    server.startedBy = "npm";
    server.idleSince = now - 1800;
    DevProcess stuck;
    stuck.pid = 900;
    stuck.name = "jest";
    stuck.command = "jest --watch";
    stuck.isStuck = true;
    Project shop{"/home/dev/shop", "shop", {server, stuck}};
    PortOwner port;
    port.port = {3000, "127.0.0.1", 812, "node", true, true};
    port.holderKind = "Project";
    port.holderName = "shop";
    port.idle = true;
    ProjectScan scan{{shop}, {{4000, "Terminal", "", "/home/dev", 7200}}, {port}};

    EXPECT_EQ(projectsText(scan, now),
              "shop  /home/dev/shop  CPU 0.0%  Memory 50.0 MB  Ports 3000, 3001\n"
              "  PID  NAME   CPU   MEMORY  PORTS       STARTED BY  STATE\n"
              "  812  node  0.0%  50.0 MB  3000, 3001  npm         idle for 30m\n"
              "  900  jest  0.0%      0 B                          stuck\n"
              "\n"
              "Idle terminals\n"
              "   PID  APP       IDLE FOR  DIRECTORY\n"
              "  4000  Terminal     2h 0m  /home/dev\n"
              "\n"
              "Stuck processes\n"
              "  PID  NAME  PROJECT  COMMAND\n"
              "  900  jest  shop     jest --watch\n"
              "\n"
              "Listening ports\n"
              "  PORT  PID  HELD BY  NAME\n"
              "  3000  812  Project  shop  idle\n");

    // Nothing found: one line saying so, and none of the other parts.
    EXPECT_EQ(projectsText({}, now), "No projects with running processes.\n");
}

TEST(CliAgentsText, MayBeClaudeByProgramName) {
    struct Case {
        const char* name;
        bool may;
    };
    for (const Case& c : std::vector<Case>{{"claude", true},
                                           {"Claude", true},
                                           {"bun", true},
                                           {"node", true},
                                           {"node22", true},
                                           {"nodemon", true},
                                           {"python3", false},
                                           {"claude-helper", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Agents::mayBeClaude(c.name), c.may);
    }
}

TEST(CliAgentsText, UsageListsTheTotalItsPartsAndEachModel) {
    TokenUsage u;
    u.input = 1200;
    u.output = 300;
    u.cacheRead = 50000;
    u.cacheWrite = 4000;
    u.byModel = {{"claude-opus-4", 50500}, {"claude-sonnet-4", 5000}};
    EXPECT_EQ(usageText("Claude", u),
              "Claude: 55500 tokens (input 1200, output 300, cache read 50000, cache write 4000)\n"
              "  claude-opus-4                   50500\n"
              "  claude-sonnet-4                 5000\n");
}

TEST(CliAgentsText, LimitsSayWhyAPlanCouldNotBeRead) {
    EXPECT_EQ(limitsText({}), "No plan limits (not signed in to Claude Code or Codex)\n");
    PlanLimit failed;
    failed.provider = "Claude";
    failed.error = "Not signed in to Claude Code";
    PlanLimit week;
    week.provider = "Codex";
    week.plan = "Pro";
    week.window = "weekly";
    week.usedPercent = 42.4;
    EXPECT_EQ(limitsText({failed, week}),
              "Claude: Not signed in to Claude Code\n"
              "Codex Pro   weekly            42% used   \n");
}

TEST(CliAgentsText, SessionsHaveFixedColumnsAndADashForAnUnknownProject) {
    EXPECT_EQ(sessionsText({}), "No coding agents running\n");
    AgentSession s;
    s.pid = 4242;
    s.agent = "Claude Code";
    s.status = "Working";
    s.cpu = 12.5;
    s.memory = 300000000;
    s.childCount = 3;
    s.account = "Default";
    const std::string out = sessionsText({s});
    const std::string header = out.substr(0, out.find('\n'));
    const std::string row = out.substr(header.size() + 1);
    EXPECT_EQ(header.rfind(
                  "PID     AGENT               PROJECT               STATUS           CPU     ", 0),
              0u)
        << out;
    EXPECT_EQ(row.rfind("4242    Claude Code         -                     Working          ", 0),
              0u)
        << out;
    EXPECT_EQ(row.find("Default"), header.find("ACCOUNT")) << out;
}

TEST(CliDevicesText, VolumesSayWhetherTheyCanBeEjectedAndListTheFirstFiles) {
    DiskFileUsage idle;
    idle.volume = {"USB", "/media/usb", 32000000000, 30000000000, true};
    DiskFileUsage busy;
    busy.volume = {"Root", "/", 500000000000, 200000000000};
    for (int i = 0; i < 7; ++i)
        busy.apps["Firefox"].push_back({2000, "firefox", "/home/dev/f" + std::to_string(i)});
    busy.apps["bash"] = {{7, "bash", "/home/dev/notes.txt"}};
    EXPECT_EQ(volumesText({idle, busy}),
              "USB (/media/usb)  2.0 GB of 32.0 GB used, removable\n"
              "  Can be ejected: no open files\n"
              "Root (/)  300 GB of 500 GB used\n"
              "  In use by 2 apps\n"
              "  Firefox (7 files)\n"
              "    /home/dev/f0\n"
              "    /home/dev/f1\n"
              "    /home/dev/f2\n"
              "    /home/dev/f3\n"
              "    /home/dev/f4\n"
              "    … and 2 more\n"
              "  bash (1 file)\n"
              "    /home/dev/notes.txt\n");
}

TEST(CliDevicesText, BluetoothShowsEveryKnownBatteryAndADashForNone) {
    BluetoothDevice buds{"Buds", "AA:BB:CC:DD:EE:FF", "Headphones", true, std::nullopt, 80, 75, 40};
    BluetoothDevice mouse{"Mouse", "", "Mouse", false, 100};
    BluetoothDevice speaker{"Speaker", "11:22:33:44:55:66", "Speaker", false};
    EXPECT_EQ(batteryLevels(buds), "L 80%  R 75%  case 40%");
    EXPECT_EQ(batteryLevels(mouse), "100%");
    EXPECT_EQ(batteryLevels(speaker), "-");
    EXPECT_EQ(bluetoothTable({buds, mouse, speaker}),
              "NAME     KIND        STATE          ADDRESS            BATTERY\n"
              "Buds     Headphones  connected      AA:BB:CC:DD:EE:FF  L 80%  R 75%  case 40%\n"
              "Mouse    Mouse       not connected  -                  100%\n"
              "Speaker  Speaker     not connected  11:22:33:44:55:66  -\n");
}

}  // namespace
}  // namespace velko::cli
