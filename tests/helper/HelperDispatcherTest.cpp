/*
 * Sends JSON requests straight to the helper's command dispatcher with a chosen clearance and
 * compares whole replies, then checks the allow-list parser. One fixture has no fan or charge
 * controller, so just ping, usage and energy are answered, from a fake process table and a
 * recorded sys tree. The other adds both controllers over an in-memory SMC, a fake clock and a
 * temporary settings file, and looks at the keys and the file after a reply. Clearance is judged
 * first, then the command, then its arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AllowList.hpp"
#include "ChargeControl.hpp"
#include "Dispatcher.hpp"
#include "FanControl.hpp"
#include "cvelko/velko.h"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "fakes/FakeSmc.hpp"
#include "platform/System.hpp"
#include "velko/HelperClient.hpp"

namespace velko::helper {
namespace {

using nlohmann::json;

constexpr int32_t client = 100;    // a listed executable
constexpr int32_t stranger = 200;  // an executable not on the list
constexpr int32_t busy = 300;      // a process with counters
constexpr int32_t refused = 400;   // a process whose counters the kernel withholds
constexpr int32_t vanished = 999;  // not in the table at all

const json notAllowed = {{"ok", false}, {"error", "Not allowed"}};
const json unknown = {{"ok", false}, {"error", "Unknown command"}};

class HelperDispatcher : public testing::Test {
protected:
    HelperDispatcher()
        : table(std::make_shared<fakes::FakeProcessTable>()),
          fake([this](platform::System& s) { s.processes = table; }) {
        table->add(client, "/usr/local/bin/velko");
        table->add(stranger, "/usr/bin/intruder");
        auto& p = table->add(busy, "/usr/bin/busy");
        // The usage reply adds these up: 3,000,000 + 1,000,000 gives 4,000,000 for cpu, and 40 + 2
        // gives 42 wake-ups. The footprint lies above 2^63, past what a signed 64-bit number
        // holds.
        p.usage = platform::ResourceUsageV6{.userTime = 3'000'000,
                                            .systemTime = 1'000'000,
                                            .pkgIdleWakeups = 40,
                                            .interruptWakeups = 2,
                                            .physFootprint = (1ULL << 63) + 5,
                                            .diskBytesRead = 4096,
                                            .diskBytesWritten = 8192,
                                            .energyNj = 77,
                                            .billedEnergy = 0};
        p.task = platform::TaskInfo{7};
        table->add(refused, "/usr/sbin/private").usage.reset();
    }

    json ask(const json& request, Clearance clearance = Clearance::machine) const {
        return dispatcher.handle(request, clearance);
    }

    std::shared_ptr<fakes::FakeProcessTable> table;
    platform::ScopedSystem fake;
    Dispatcher dispatcher{Duties{}};
};

// The empty request and "PING" also get "Not allowed", not "Unknown command", because clearance is
// judged before the command is read.
TEST_F(HelperDispatcher, UnlistedPeersAreRefusedWhateverTheyAsk) {
    for (const json& request : {json{{"cmd", "ping"}}, json{{"cmd", "usage"}, {"pids", {busy}}},
                                json{{"cmd", "PING"}}, json::object()}) {
        EXPECT_EQ(ask(request, Clearance::none), notAllowed) << request;
    }
}

// The name must match exactly, with no trimming or case folding, and a cmd that is absent or not a
// string is answered as unknown instead of throwing. Extra keys are ignored.
TEST_F(HelperDispatcher, CommandTableForAListedPeer) {
    const json pong = {{"ok", true}, {"version", 2}};
    struct Case {
        json request;
        json reply;
    };
    const std::vector<Case> cases = {
        {{{"cmd", "ping"}}, pong},
        {{{"cmd", "ping"}, {"extra", {1, 2}}}, pong},
        {{{"cmd", "PING"}}, unknown},
        {{{"cmd", "ping "}}, unknown},
        {json::object(), unknown},
        {{{"cmd", 1}}, unknown},
        {{{"cmd", nullptr}}, unknown},
        {{{"cmd", {"ping"}}}, unknown},
        {{{"command", "ping"}}, unknown},
        // Without their controllers the fan and charge commands are not served.
        {{{"cmd", "fan"}, {"index", 0}, {"mode", "auto"}}, unknown},
        {{{"cmd", "fanAuto"}}, unknown},
        {{{"cmd", "heartbeat"}}, unknown},
        {{{"cmd", "charge"}}, unknown},
        {{{"cmd", "chargeSet"}, {"config", json::object()}}, unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

// Processes that are withheld or gone are left out without an error, so a caller has to match
// entries by pid, not by position. The client was added without counters of its own and reports
// zeros and one thread.
TEST_F(HelperDispatcher, UsageReportsTheCountersOfReadableProcessesInRequestOrder) {
    const json reply = ask({{"cmd", "usage"}, {"pids", {busy, refused, vanished, client}}});
    const json expected = {{"ok", true},
                           {"usage",
                            {{{"pid", busy},
                              {"cpu", 4'000'000},
                              {"mem", (1ULL << 63) + 5},
                              {"energy", 77},
                              {"dr", 4096},
                              {"dw", 8192},
                              {"wk", 42},
                              {"th", 7}},
                             {{"pid", client},
                              {"cpu", 0},
                              {"mem", 0},
                              {"energy", 0},
                              {"dr", 0},
                              {"dw", 0},
                              {"wk", 0},
                              {"th", 1}}}}};
    EXPECT_EQ(reply, expected);
    // nlohmann compares a signed with an unsigned number after a cast to signed, so a footprint
    // wrapped to a negative value could pass the check above. The stored type settles it.
    EXPECT_TRUE(reply["usage"][0]["mem"].is_number_unsigned());
}

// The rejected numbers sit just outside the range or would wrap: 2147483648 is one past the
// largest 32-bit value, -2147483649 one below the smallest, and 2^64 - 1 would become -1. They are
// skipped one by one, and the valid pid after them is still answered.
TEST_F(HelperDispatcher, UsageSkipsPidsOutsideThirtyTwoBits) {
    // 2^32 + 300 must not wrap round to 300.
    const json pids = {2147483648LL, -2147483649LL, 4294967596LL, 18446744073709551615ULL, busy};
    const json reply = ask({{"cmd", "usage"}, {"pids", pids}});
    ASSERT_EQ(reply["usage"].size(), 1u);
    EXPECT_EQ(reply["usage"][0]["pid"], busy);
}

// One element that is not an integer empties the whole answer, even when busy stands before it,
// whereas an integer out of range costs just its own entry. The reply is still ok.
TEST_F(HelperDispatcher, UsageWithoutAnArrayOfIntegersIsEmpty) {
    const json empty = {{"ok", true}, {"usage", json::array()}};
    for (const json& request :
         {json{{"cmd", "usage"}}, json{{"cmd", "usage"}, {"pids", json::array()}},
          json{{"cmd", "usage"}, {"pids", busy}}, json{{"cmd", "usage"}, {"pids", {{"a", busy}}}},
          json{{"cmd", "usage"}, {"pids", {busy, "400"}}},
          json{{"cmd", "usage"}, {"pids", {busy, 1.5}}},
          json{{"cmd", "usage"}, {"pids", nullptr}}}) {
        EXPECT_EQ(ask(request), empty) << request;
    }
}

// The limit counts pids looked at, not entries returned, and repeated pids are each answered: 6000
// copies give 5000 entries.
TEST_F(HelperDispatcher, UsageLooksAtTheFirstFiveThousandPidsOnly) {
    json many = json::array();
    for (int i = 0; i < 6000; ++i) many.push_back(busy);
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", many}})["usage"].size(), 5000u);

    // A readable process just past the window is not looked at.
    json late = json::array();
    // With 5000 dead pids in front, busy is number 5001 and is cut off; dropping one moves it to
    // place 5000, the last that counts.
    for (int i = 0; i < 5000; ++i) late.push_back(vanished);
    late.push_back(busy);
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", late}})["usage"], json::array());
    late.erase(late.begin());
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", late}})["usage"].size(), 1u);
}

// ---------------------------------------------------------------- allow-list

TEST_F(HelperDispatcher, EnergyReadsOnlyZoneNamesAndIsOpenToListedPeers) {
    // Points the library at a recorded sys tree; the closing call with null pointers ends that, so
    // later tests do not read the fixture.
    velko_configure(VELKO_FIXTURES "/linux/rapl-intel-laptop/sys", nullptr);
    const json request = {{"cmd", "energy"},
                          {"zones",
                           {"intel-rapl:0", "intel-rapl:9", "../../../etc/passwd",
                            "intel-rapl:0/../x", "intel-rapl-mmio:0", 5}}};
    const json reply = ask(request, Clearance::listed);
    // Five of the six entries drop out without an error: names with path parts, a number, and
    // zones for which no counter comes back.
    EXPECT_EQ(reply, (json{{"ok", true}, {"counters", {{"intel-rapl:0", 50000000}}}}));
    // The client's own parser reads the same reply, so both ends agree on its shape.
    EXPECT_EQ(HelperClient::parseEnergy(reply),
              (std::map<std::string, uint64_t>{{"intel-rapl:0", 50000000}}));
    // A bare string is not taken as a list of one zone.
    EXPECT_EQ(ask({{"cmd", "energy"}, {"zones", "intel-rapl:0"}}),
              (json{{"ok", true}, {"counters", json::object()}}));
    velko_configure(nullptr, nullptr);
}

// Spaces and tabs are cut at both ends and kept inside, as in "/b c"; blank lines vanish, repeats
// merge in the set, and the last line needs no newline. Bytes outside ASCII pass unchanged.
TEST(HelperAllowList, ParsesOneTrimmedPathPerLine) {
    using Set = std::set<std::string>;
    struct Case {
        std::string text;
        Set expected;
    };
    const std::vector<Case> cases = {
        {"/a\n/b\n", {"/a", "/b"}},
        {"/a", {"/a"}},
        {"  /a\t \n\n\t/b c  \n   \n\t\n", {"/a", "/b c"}},
        {"/a\n/a\n", {"/a"}},
        {"", {}},
        {"\n\n", {}},
        {"/Users/zoë/Velko\n/x/\xF0\x9F\x93\x88", {"/Users/zoë/Velko", "/x/\xF0\x9F\x93\x88"}},
    };
    for (const auto& c : cases) EXPECT_EQ(AllowList::parse(c.text), c.expected) << c.text;
}

TEST(HelperAllowList, MissingOrUnreadableFileAllowsNobody) {
    std::string dir = (std::filesystem::temp_directory_path() / "velko-allow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/helper-allowed";
    EXPECT_TRUE(AllowList::load(file).empty());
    EXPECT_TRUE(AllowList::load(dir).empty());  // a folder
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // load reads it.
    std::ofstream(file) << " /usr/local/bin/velko\t\n\n/opt/velko \n";
    EXPECT_EQ(AllowList::load(file), (std::set<std::string>{"/opt/velko", "/usr/local/bin/velko"}));
    EXPECT_EQ(AllowList::joined(AllowList::load(file)), "/opt/velko, /usr/local/bin/velko");
    std::filesystem::remove_all(dir);
}

TEST(HelperAllowList, BadLinesAreIgnoredOneByOneAndSaidSo) {
    struct Case {
        std::string text;
        std::set<std::string> expected;
        std::vector<std::string> warnings;
    };
    const std::string cr = "it holds a carriage return (save the file with Unix line ends)";
    const std::string utf8 = "it is not valid UTF-8";
    const std::vector<Case> cases = {
        {"/a\r\n/b\r\n",
         {},
         {"allow-list line 1 ignored: " + cr, "allow-list line 2 ignored: " + cr}},
        {"/a\n/b\xff\n/c\n", {"/a", "/c"}, {"allow-list line 2 ignored: " + utf8}},
        {"/a\n\xC0\xAF\n", {"/a"}, {"allow-list line 2 ignored: " + utf8}},    // overlong
        {"\xED\xA0\x80\n/a", {"/a"}, {"allow-list line 1 ignored: " + utf8}},  // surrogate
        {"/a\n\n\xF4\x90\x80\x80\n",
         {"/a"},
         {"allow-list line 3 ignored: " + utf8}},                            // past U+10FFFF
        {"/a\n/b\xE2\x82", {"/a"}, {"allow-list line 2 ignored: " + utf8}},  // cut short
        {"/a\n/b\n", {"/a", "/b"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(AllowList::parse(c.text, [&](const std::string& w) { warnings.push_back(w); }),
                  c.expected)
            << c.text;
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
}

TEST_F(HelperDispatcher, ListedPeersOutsideTheGroupOnlyRead) {
    // Reading stays open to every allowed executable; changing the machine needs root
    // or the group, and is refused before its controller is even looked for.
    for (const char* cmd : {"fan", "fanAuto", "heartbeat", "chargeSet"}) {
        EXPECT_EQ(ask({{"cmd", cmd}}, Clearance::listed), notAllowed) << cmd;
        EXPECT_EQ(ask({{"cmd", cmd}}, Clearance::machine), unknown) << cmd;  // no duties here
    }
    EXPECT_EQ(ask({{"cmd", "ping"}}, Clearance::listed)["ok"], true);
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", {busy}}}, Clearance::listed)["usage"].size(), 1u);
}

}  // namespace
}  // namespace velko::helper

// ---------------------------------------------------------------- fan and charge duties

namespace velko::helper {
namespace {

namespace fs = std::filesystem;

// A listed client talking to a helper whose fans and charge run on an in-memory SMC.
class HelperDuties : public testing::Test {
protected:
    // Both controllers share one SMC, and the charge file does not exist yet, so charging starts
    // from default settings. The limits are stored as value times 4 in two bytes: 0x12C0 is 4800,
    // so 1200.
    HelperDuties()
        : table(std::make_shared<fakes::FakeProcessTable>()),
          clock(std::make_shared<fakes::FakeClock>()),
          fake([this](platform::System& s) {
              s.processes = table;
              s.clock = clock;
          }) {
        table->add(client, "/usr/local/bin/velko");
        smc->add("FNum", "ui8 ", {2});
        for (const char* f : {"F0", "F1"}) {
            smc->add(std::string(f) + "Md", "ui8 ", {0});
            smc->add(std::string(f) + "Mn", "fpe2", {0x12, 0xC0});  // 1200
            smc->add(std::string(f) + "Mx", "fpe2", {0x5A, 0xA0});  // 5800
            smc->add(std::string(f) + "Tg", "fpe2", {0, 0});
        }
        smc->add("CHTE", "ui32", {0, 0, 0, 0});
        std::string pattern = (fs::temp_directory_path() / "velko-duties-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        file = dir + "/charge.json";
        duties.fans = std::make_shared<FanControl>(smc, [](std::string_view) {});
        // The battery source reports 85 % on mains power at each call, so a limit below that must
        // stop charging.
        duties.charge = std::make_shared<ChargeControl>(file, smc, [] {
            BatteryStats b;
            b.present = true;
            b.isPluggedIn = true;
            b.percent = 85;
            return b;
        });
    }
    ~HelperDuties() override { fs::remove_all(dir); }

    // A new dispatcher serves each request, so whatever lasts from one to the next lives in the
    // shared controllers, not in the dispatcher.
    json ask(const json& request) { return Dispatcher(duties).handle(request, Clearance::machine); }
    double number(const std::string& key) { return smc->number(key).value_or(-1); }

    std::shared_ptr<fakes::FakeProcessTable> table;
    std::shared_ptr<fakes::FakeClock> clock;
    platform::ScopedSystem fake;
    std::shared_ptr<fakes::FakeSmc> smc = std::make_shared<fakes::FakeSmc>();
    std::string dir, file;
    Duties duties;
};

const json ok = {{"ok", true}};

// An absent key or one of the wrong type falls back to fan 0, manual mode and 0 rpm, which the
// minimum lifts to 1200. That covers 1.0 as an index, so fan 0 gets 99999 cut to 5800; "AUTO" is
// not "auto" and also means manual. 2^32 must not wrap round to fan 0, and 3000.5 survives because
// 3000.5 * 4 = 12002 is whole.
TEST_F(HelperDuties, FanRequestsReadTheirKeysWithDefaults) {
    struct Case {
        json request;
        json reply;
        double mode0, target0, mode1, target1;
    };
    const std::vector<Case> cases = {
        {{{"cmd", "fan"}, {"index", 1}, {"mode", "manual"}, {"rpm", 3000.5}}, ok, 0, 0, 1, 3000.5},
        {{{"cmd", "fan"}, {"index", 0}, {"rpm", 2500}}, ok, 1, 2500, 0, 0},
        // No mode and no speed: 0 rpm, raised to the minimum.
        {{{"cmd", "fan"}}, ok, 1, 1200, 0, 0},
        // Wrong types count as missing: fan 0 at 0 rpm.
        {{{"cmd", "fan"}, {"index", "1"}, {"mode", 1}, {"rpm", "3000"}}, ok, 1, 1200, 0, 0},
        {{{"cmd", "fan"}, {"index", 1.0}, {"rpm", 99999}}, ok, 1, 5800, 0, 0},
        {{{"cmd", "fan"}, {"index", 2}, {"rpm", 3000}}, failure("No such fan"), 0, 0, 0, 0},
        {{{"cmd", "fan"}, {"index", 4294967296LL}, {"rpm", 3000}},
         failure("No such fan"),
         0,
         0,
         0,
         0},
        {{{"cmd", "fan"}, {"index", -4294967296LL}, {"rpm", 3000}},
         failure("No such fan"),
         0,
         0,
         0,
         0},
        {{{"cmd", "fan"}, {"index", 18446744073709551615ULL}}, failure("No such fan"), 0, 0, 0, 0},
        {{{"cmd", "fan"}, {"mode", "AUTO"}}, ok, 1, 1200, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        for (const char* k : {"F0Md", "F1Md"}) smc->add(k, "ui8 ", {0});
        for (const char* k : {"F0Tg", "F1Tg"}) smc->add(k, "fpe2", {0, 0});
        EXPECT_EQ(ask(c.request), c.reply);
        EXPECT_EQ(number("F0Md"), c.mode0);
        EXPECT_DOUBLE_EQ(number("F0Tg"), c.target0);
        EXPECT_EQ(number("F1Md"), c.mode1);
        EXPECT_DOUBLE_EQ(number("F1Tg"), c.target1);
        duties.fans->allAuto();
    }
}

TEST_F(HelperDuties, AutoWithoutAnIndexReleasesFanZeroAndFanAutoReleasesAll) {
    ASSERT_EQ(ask({{"cmd", "fan"}, {"index", 0}, {"rpm", 3000}}), ok);
    ASSERT_EQ(ask({{"cmd", "fan"}, {"index", 1}, {"rpm", 3000}}), ok);
    EXPECT_EQ(ask({{"cmd", "fan"}, {"mode", "auto"}}), ok);
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_EQ(number("F1Md"), 1);
    EXPECT_EQ(ask({{"cmd", "fanAuto"}}), ok);
    EXPECT_EQ(number("F1Md"), 0);
    EXPECT_TRUE(duties.fans->manual().empty());
}

// 30 s pass in all, twice the 15 s allowed, yet each tick comes right after a heartbeat and sees
// no silence. Without the heartbeats the second tick, at 20 s, would release the fan.
TEST_F(HelperDuties, HeartbeatKeepsManualFansManual) {
    ASSERT_EQ(ask({{"cmd", "fan"}, {"index", 0}, {"rpm", 3000}}), ok);
    for (int i = 0; i < 3; ++i) {
        clock->advance(10);
        EXPECT_EQ(ask({{"cmd", "heartbeat"}}), ok);
        duties.fans->watchdogTick([] { return 50.0; });
    }
    EXPECT_EQ(duties.fans->lastHeartbeat(), clock->now());
    EXPECT_EQ(number("F0Md"), 1);
}

TEST_F(HelperDuties, ChargeRepliesWithSettingsAndStatus) {
    // No settings were saved, so config holds the defaults. CHTE is the one charge key in this
    // SMC: charging counts as supported, while discharging does not.
    duties.charge->apply(true);
    const json state = {{"supported", true},
                        {"canDischarge", false},
                        {"chargingPaused", false},
                        {"adapterOff", false},
                        {"status", "Charging normally"}};
    const json expected = {{"ok", true}, {"config", json(ChargeConfig{})}, {"state", state}};
    EXPECT_EQ(ask({{"cmd", "charge"}}), expected);
}

TEST_F(HelperDuties, ChargeSetStoresClampedSettingsAndAppliesThem) {
    // Starting from the defaults keeps all keys present, as an incomplete config is refused. The
    // limit of 30 is raised to 50 and the sailing of 40 lowered to 20 before saving.
    json config = ChargeConfig{};
    config["enabled"] = true;
    config["limit"] = 30;
    config["sailing"] = 40;
    EXPECT_EQ(ask({{"cmd", "chargeSet"}, {"config", config}}), ok);
    const auto stored = ChargeControl::load(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->limit, 50);
    EXPECT_EQ(stored->sailing, 20);
    // Applied before the reply: 85 % is above the new limit.
    EXPECT_EQ(ask({{"cmd", "charge"}})["state"]["status"], "Holding at 50%");
    EXPECT_EQ(smc->bytes("CHTE"), (fakes::FakeSmc::Bytes{1, 0, 0, 0}));
}

// A config is taken whole or not at all: one missing key, 80.5 for an integer or 1 for a bool
// rejects it, with no conversion and no default filled in.
TEST_F(HelperDuties, BadSettingsChangeNothing) {
    ChargeConfig before;
    before.limit = 90;
    ASSERT_TRUE(ChargeControl::save(file, before));
    const auto stamp = fs::last_write_time(file);
    json valid = ChargeConfig{};
    json missing = valid;
    missing.erase("magsafeLight");
    json mistyped = valid;
    mistyped["limit"] = 80.5;
    json wrongBool = valid;
    wrongBool["enabled"] = 1;
    for (const json& request :
         {json{{"cmd", "chargeSet"}}, json{{"cmd", "chargeSet"}, {"config", missing}},
          json{{"cmd", "chargeSet"}, {"config", mistyped}},
          json{{"cmd", "chargeSet"}, {"config", wrongBool}},
          json{{"cmd", "chargeSet"}, {"config", "{}"}},
          json{{"cmd", "chargeSet"}, {"config", nullptr}}}) {
        EXPECT_EQ(ask(request), failure("Bad settings")) << request;
    }
    EXPECT_EQ(ChargeControl::load(file), before);
    // An unchanged write time shows that the file was not even rewritten with the same content.
    EXPECT_EQ(fs::last_write_time(file), stamp);
    EXPECT_TRUE(smc->attempts.empty());
}

}  // namespace
}  // namespace velko::helper
