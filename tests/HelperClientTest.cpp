#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "velko/HelperClient.hpp"
#include "velko/IPC.hpp"

namespace velko {
namespace {

using nlohmann::json;

// A helper stand-in on a temporary socket answering every request with `reply`.
class CannedHelper : public ::testing::Test {
protected:
    std::string path = (std::filesystem::temp_directory_path() /
                        ("hc-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                           .string();
    std::mutex lock;
    json reply = {{"ok", true}};
    std::vector<json> requests;
    std::shared_ptr<SocketServer> server;

    void SetUp() override {
        server = SocketServer::create(path, [this](const json& request, int32_t, SocketServer::Reply r) {
            json answer;
            {
                std::lock_guard guard(lock);
                requests.push_back(request);
                answer = reply;
            }
            r(answer);
        });
        ASSERT_TRUE(server->start());
    }
    void TearDown() override { server->stop(); }
    void answer(json j) {
        std::lock_guard guard(lock);
        reply = std::move(j);
    }
};

TEST(HelperClientAbsent, EveryCallGivesItsNotRunningResult) {
    std::string none = "/tmp/velko-no-such-helper.sock";
    EXPECT_FALSE(HelperClient::isRunning(none));
    EXPECT_EQ(HelperClient::version(none), std::nullopt);
    EXPECT_EQ(HelperClient::charge(none), std::nullopt);
    EXPECT_TRUE(HelperClient::usage({1, 2}, none).empty());
    EXPECT_EQ(HelperClient::setFan(0, "auto", 0, none), "Helper not running");
    EXPECT_EQ(HelperClient::setCharge(ChargeConfig{}, none), "Helper not running");
    EXPECT_FALSE(HelperClient::isInstalled("/nonexistent/helper"));
}

TEST_F(CannedHelper, SetFanMapsReplies) {
    struct Case {
        json reply;
        std::optional<std::string> result;
    } cases[] = {
        {{{"ok", true}}, std::nullopt},
        {{{"ok", false}, {"error", "No such fan"}}, "No such fan"},
        {{{"ok", false}}, "Failed"},
        {{{"ok", "true"}}, "Failed"},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        EXPECT_EQ(HelperClient::setFan(1, "manual", 2500.5, path), c.result) << c.reply.dump();
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(requests.back(), (json{{"cmd", "fan"}, {"index", 1}, {"mode", "manual"}, {"rpm", 2500.5}}));
}

TEST_F(CannedHelper, VersionAndRunning) {
    answer({{"ok", true}, {"version", 2}});
    EXPECT_TRUE(HelperClient::isRunning(path));
    EXPECT_EQ(HelperClient::version(path), 2);
    answer({{"ok", false}, {"error", "Not allowed"}});
    EXPECT_FALSE(HelperClient::isRunning(path));
    EXPECT_EQ(HelperClient::version(path), std::nullopt);
}

TEST_F(CannedHelper, ChargeNeedsBothRecordsWhole) {
    json config = ChargeConfig{};
    json state = ChargeState{true, false, true, false, "Held at 80%"};
    answer({{"ok", true}, {"config", config}, {"state", state}});
    auto got = HelperClient::charge(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.status, "Held at 80%");
    state.erase("adapterOff");
    answer({{"ok", true}, {"config", config}, {"state", state}});
    EXPECT_EQ(HelperClient::charge(path), std::nullopt);
}

TEST_F(CannedHelper, SetChargeSendsTheWholeRecord) {
    ChargeConfig c;
    c.limit = 60;
    EXPECT_EQ(HelperClient::setCharge(c, path), std::nullopt);
    std::lock_guard guard(lock);
    EXPECT_EQ(requests.back()["cmd"], "chargeSet");
    EXPECT_EQ(HelperClient::decode<ChargeConfig>(requests.back()["config"]), c);
}

TEST_F(CannedHelper, UsageIsReadTolerantly) {
    answer({{"ok", false},
            {"usage",
             json::array({{{"pid", 10}, {"cpu", 1.5e9}, {"mem", 4096}, {"th", 3}},
                          {{"cpu", 5}},
                          {{"pid", 5000000000LL}, {"cpu", 1}},
                          {{"pid", 11}, {"cpu", "x"}, {"th", 1e12}},
                          {{"pid", 10}, {"cpu", 7}, {"wk", 2}}})}});
    auto got = HelperClient::usage({10, 11, 12}, path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[10], (RawUsage{7, 0, 0, 0, 0, 2, 0}));  // the later entry wins
    EXPECT_EQ(got[11], (RawUsage{}));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(requests.back(), (json{{"cmd", "usage"}, {"pids", {10, 11, 12}}}));
    }
    EXPECT_EQ(HelperClient::parseUsage({{"usage", json::array({{{"pid", 3}, {"cpu", 2.9}}})}})[3].cpuNs, 2u);
    answer({{"ok", true}, {"usage", "nope"}});
    EXPECT_TRUE(HelperClient::usage({1}, path).empty());
}

TEST(HelperClientUsage, ReplyNotAListOfObjectsIsEmpty) {
    const json entry = {{"pid", 4}, {"cpu", 9}};
    for (const json& reply : {json{{"ok", true}},
                              json{{"usage", nullptr}},
                              json{{"usage", entry}},
                              json{{"usage", json::array({5, entry})}},
                              json{{"usage", json::array({entry, json::array({entry})})}}}) {
        EXPECT_TRUE(HelperClient::parseUsage(reply).empty()) << reply.dump();
    }
    EXPECT_EQ(HelperClient::parseUsage({{"usage", json::array({entry})}}).at(4).cpuNs, 9u);
}

TEST_F(CannedHelper, SettingsWithoutAJsonFormAreNotSent) {
    ChargeConfig c;
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        c.heatCelsius = bad;
        EXPECT_EQ(HelperClient::encode(c), std::nullopt) << bad;
        EXPECT_EQ(HelperClient::setCharge(c, path), "Couldn't encode settings") << bad;
    }
    std::lock_guard guard(lock);
    EXPECT_TRUE(requests.empty());
}

TEST(ChargeRecords, StrictRoundTrip) {
    ChargeConfig c{true, 75, 3, false, 41.5, true, false, false};
    EXPECT_EQ(velko::json::decode<ChargeConfig>(json::parse(json(c).dump())), c);
    json partial = c;
    partial.erase("magsafeLight");
    EXPECT_EQ(velko::json::decode<ChargeConfig>(partial), std::nullopt);
    json wrong = c;
    wrong["limit"] = "75";
    EXPECT_EQ(velko::json::decode<ChargeConfig>(wrong), std::nullopt);
    json whole = c;
    whole["heatCelsius"] = 40;  // an integer is a number
    EXPECT_TRUE(velko::json::decode<ChargeConfig>(whole));
}

}  // namespace
}  // namespace velko
