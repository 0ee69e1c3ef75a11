// The text of the charge limit, the fans and Docker's containers and disk use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DockerText.hpp"
#include "HardwareText.hpp"

namespace velko::cli {
namespace {

TEST(CliHardwareText, ChargeReportShowsEverySettingAndState) {
    ChargeConfig config;
    config.enabled = true;
    config.limit = 80;
    config.heatCelsius = 42.5;
    ChargeState state;
    state.supported = true;
    state.chargingPaused = true;
    EXPECT_EQ(chargeReport(config, state),
              "Status           -\n"
              "Limiting         on\n"
              "Limit            80%\n"
              "Sailing          5 points\n"
              "Heat protection  on at 42.5 °C\n"
              "Discharge        off\n"
              "Top up           off\n"
              "MagSafe light    on\n"
              "Supported        yes\n"
              "Can discharge    no\n"
              "Charging paused  yes\n"
              "Adapter off      no\n");
}

TEST(CliHardwareText, ChargeSummaryInOneLine) {
    ChargeConfig on;
    on.enabled = true;
    on.limit = 85;
    ChargeState supported;
    supported.supported = true;
    ChargeState holding = supported;
    holding.status = "Holding at 85%";
    EXPECT_EQ(chargeSummary(on, holding), "charge limit 85%, Holding at 85%");
    EXPECT_EQ(chargeSummary(on, supported), "charge limit 85%");
    EXPECT_EQ(chargeSummary(ChargeConfig{}, supported), "charge limit off");
    EXPECT_EQ(chargeSummary(on, ChargeState{}), "charge limit: not supported here");
}

TEST(CliHardwareText, FanLinesRoundToWholeRpmAndSayWhoSetsTheSpeed) {
    EXPECT_EQ(fanLines({{0, "CPU fan", 1199.6, 0, 6000, 1200, false},
                        {1, "GPU fan", 2000.4, 500, 4000, 2000, true}}),
              "CPU fan\t1200 rpm\tmin 0\tmax 6000\ttarget 1200\tautomatic\n"
              "GPU fan\t2000 rpm\tmin 500\tmax 4000\ttarget 2000\tmanual\n");
    EXPECT_EQ(fanLines({}), "");
    EXPECT_EQ(shortNumber(40), "40");
    EXPECT_EQ(shortNumber(2400.5), "2400.5");
}

TEST(CliDockerText, ContainersShowCpuOnlyWhileRunningAndTheShortIdWhenUnnamed) {
    Container web;
    web.id = "0123456789abcdef0123";
    web.name = "web-1";
    web.image = "nginx:1.27";
    web.state = "running";
    web.status = "Up 2 hours";
    web.cpu = 1.25;
    web.memory = 50000000;
    web.memoryLimit = 1000000000;
    web.project = "shop";
    web.ports = "0.0.0.0:8080->80/tcp";
    Container old;
    old.id = "fedcba9876543210fedc";
    old.image = "alpine";
    old.state = "exited";
    old.status = "Exited (0) 3 days ago";
    old.cpu = 7;
    EXPECT_EQ(containersTable({web, old}),
              "NAME          IMAGE       STATE    STATUS                  CPU            MEMORY  "
              "PROJECT  PORTS\n"
              "web-1         nginx:1.27  running  Up 2 hours             1.2%  50.0 MB / 1.0 GB  "
              "shop     "
              "0.0.0.0:8080->80/tcp\n"
              "fedcba987654  alpine      exited   Exited (0) 3 days ago     -                 -\n");
    EXPECT_EQ(diskUseTable({{"Images", 12, 3, "1.944GB", "512MB (26%)"}}),
              "TYPE    TOTAL  ACTIVE     SIZE  RECLAIMABLE\n"
              "Images     12       3  1.944GB  512MB (26%)\n");
}

}  // namespace
}  // namespace velko::cli
