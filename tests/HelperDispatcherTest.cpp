#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AllowList.hpp"
#include "Dispatcher.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "platform/System.hpp"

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

    json ask(const json& request, int32_t pid = client) const {
        return dispatcher.handle(request, pid);
    }

    std::shared_ptr<fakes::FakeProcessTable> table;
    platform::ScopedSystem fake;
    Dispatcher dispatcher{{"/usr/local/bin/velko", "/opt/other"}, Duties{}};
};

TEST_F(HelperDispatcher, UnlistedPeersAreRefusedWhateverTheyAsk) {
    table->add(501, "/usr/local/bin/Velko");   // differs in case only
    table->add(502, "/usr/local/bin/velko/");  // differs by a slash
    for (int32_t pid : {stranger, vanished, 0, -1, 501, 502}) {
        for (const json& request : {json{{"cmd", "ping"}}, json{{"cmd", "usage"}, {"pids", {busy}}},
                                    json{{"cmd", "PING"}}, json::object()}) {
            EXPECT_EQ(ask(request, pid), notAllowed) << pid << " " << request;
        }
    }
}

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
    EXPECT_TRUE(reply["usage"][0]["mem"].is_number_unsigned());
}

TEST_F(HelperDispatcher, UsageSkipsPidsOutsideThirtyTwoBits) {
    // 2^32 + 300 must not wrap round to 300.
    const json pids = {2147483648LL, -2147483649LL, 4294967596LL, 18446744073709551615ULL, busy};
    const json reply = ask({{"cmd", "usage"}, {"pids", pids}});
    ASSERT_EQ(reply["usage"].size(), 1u);
    EXPECT_EQ(reply["usage"][0]["pid"], busy);
}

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

TEST_F(HelperDispatcher, UsageLooksAtTheFirstFiveThousandPidsOnly) {
    json many = json::array();
    for (int i = 0; i < 6000; ++i) many.push_back(busy);
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", many}})["usage"].size(), 5000u);

    // A readable process just past the window is not looked at.
    json late = json::array();
    for (int i = 0; i < 5000; ++i) late.push_back(vanished);
    late.push_back(busy);
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", late}})["usage"], json::array());
    late.erase(late.begin());
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", late}})["usage"].size(), 1u);
}

// ---------------------------------------------------------------- allow-list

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
        // Not UTF-8 anywhere in the file: nobody is allowed.
        {"/a\n/b\xff\n", {}},
        {"/a\n\xC0\xAF\n", {}},          // overlong
        {"/a\n\xED\xA0\x80\n", {}},      // surrogate
        {"/a\n\xF4\x90\x80\x80\n", {}},  // past U+10FFFF
        {"/a\n/b\xE2\x82", {}},          // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(AllowList::parse(c.text), c.expected) << c.text;
}

TEST(HelperAllowList, MissingOrUnreadableFileAllowsNobody) {
    std::string dir = (std::filesystem::temp_directory_path() / "velko-allow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/helper-allowed";
    EXPECT_TRUE(AllowList::load(file).empty());
    EXPECT_TRUE(AllowList::load(dir).empty());  // a folder
    std::ofstream(file) << " /usr/local/bin/velko\t\n\n/opt/velko \n";
    EXPECT_EQ(AllowList::load(file), (std::set<std::string>{"/opt/velko", "/usr/local/bin/velko"}));
    EXPECT_EQ(AllowList::joined(AllowList::load(file)), "/opt/velko, /usr/local/bin/velko");
    std::filesystem::remove_all(dir);
}

TEST_F(HelperDispatcher, PaddedAllowListEntriesAllowTheTrimmedPath) {
    const Dispatcher fromFile(AllowList::parse("\t/usr/local/bin/velko  \n"), Duties{});
    EXPECT_EQ(fromFile.handle({{"cmd", "ping"}}, client)["ok"], true);
    EXPECT_EQ(fromFile.handle({{"cmd", "ping"}}, stranger), notAllowed);
    const Dispatcher nobody(AllowList::parse(""), Duties{});
    EXPECT_EQ(nobody.handle({{"cmd", "ping"}}, client), notAllowed);
}

}  // namespace
}  // namespace velko::helper
