/*
 * Checks how HelperClient turns replies from a Unix socket into results, and how strictly the JSON
 * records behind them are read. Three kinds of peer are used: a path where nobody listens, a
 * SocketServer that records requests and sends a settable reply, and a bare socket that sends raw
 * bytes no JSON library would have to approve. In the setter calls an empty optional means success
 * and a string is the error to show.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>

#include "velko/HelperClient.hpp"
#include "velko/IPC.hpp"

namespace velko {
namespace {

using nlohmann::json;

// A helper stand-in on a temporary socket answering every request with `reply`.
class CannedHelper : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs off each other's socket. The whole path has
    // to fit in sun_path, about a hundred bytes, so long test names use up that room.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("hc-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                           .string();
    // Guards `reply` and `requests`, which both the server's handler and the test body use.
    std::mutex lock;
    json reply = {{"ok", true}};
    std::vector<json> requests;
    std::shared_ptr<SocketServer> server;

    void SetUp() override {
        server =
            SocketServer::create(path, [this](const json& request, int32_t, SocketServer::Reply r) {
                json answer;
                {
                    std::lock_guard guard(lock);
                    requests.push_back(request);
                    answer = reply;
                }
                // Sent after the guard's scope has ended, from a copy, so the lock is not held
                // while the reply goes out.
                r(answer);
            });
        ASSERT_TRUE(server->start());
    }
    // The handler captures `this` and uses the members above, so the server is stopped while they
    // still exist.
    void TearDown() override { server->stop(); }
    void answer(json j) {
        std::lock_guard guard(lock);
        reply = std::move(j);
    }
};

// The reading calls report absence as false, an empty optional or an empty map; the setters must
// return text, since their empty optional would mean success.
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

// The helper's own error text is passed on, and "Failed" fills in when there is none. "ok" has to
// be a JSON boolean: the string "true" counts as a failure.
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
    EXPECT_EQ(requests.back(),
              (json{{"cmd", "fan"}, {"index", 1}, {"mode", "manual"}, {"rpm", 2500.5}}));
}

TEST_F(CannedHelper, VersionAndRunning) {
    answer({{"ok", true}, {"version", 2}});
    EXPECT_TRUE(HelperClient::isRunning(path));
    EXPECT_EQ(HelperClient::version(path), 2);
    // A peer that answers but refuses counts as not running, so isRunning tells more than whether
    // the socket accepts a connection.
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
    // One missing field in either record voids the whole result; no default is filled in, and the
    // intact config is not returned alone.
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
    // Decoding fails if a field is missing, so this also proves that the untouched fields were
    // sent along with the limit.
    EXPECT_EQ(HelperClient::decode<ChargeConfig>(requests.back()["config"]), c);
}

// Usage is read even though "ok" is false. An entry without a pid, or with one beyond 32 bits, is
// dropped; an unreadable or out-of-range field, such as "x" or 1e12 threads, becomes 0 and the
// entry stays.
TEST_F(CannedHelper, UsageIsReadTolerantly) {
    answer({{"ok", false},
            {"usage", json::array({{{"pid", 10}, {"cpu", 1.5e9}, {"mem", 4096}, {"th", 3}},
                                   {{"cpu", 5}},
                                   {{"pid", 5000000000LL}, {"cpu", 1}},
                                   {{"pid", 11}, {"cpu", "x"}, {"th", 1e12}},
                                   {{"pid", 10}, {"cpu", 7}, {"wk", 2}}})}});
    auto got = HelperClient::usage({10, 11, 12}, path);
    // Checked before the lookups below, because operator[] on a map inserts a missing key. Pid 12
    // was asked for but not answered, so it is absent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[10], (RawUsage{7, 0, 0, 0, 0, 2, 0}));  // the later entry wins
    EXPECT_EQ(got[11], (RawUsage{}));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(requests.back(), (json{{"cmd", "usage"}, {"pids", {10, 11, 12}}}));
    }
    EXPECT_EQ(
        HelperClient::parseUsage({{"usage", json::array({{{"pid", 3}, {"cpu", 2.9}}})}})[3].cpuNs,
        2u);
    answer({{"ok", true}, {"usage", "nope"}});
    EXPECT_TRUE(HelperClient::usage({1}, path).empty());
}

// Tolerance stops at the shape of the list: one element that is not an object discards the whole
// reply, even when a good entry stands before or after it.
TEST(HelperClientUsage, ReplyNotAListOfObjectsIsEmpty) {
    const json entry = {{"pid", 4}, {"cpu", 9}};
    for (const json& reply : {json{{"ok", true}}, json{{"usage", nullptr}}, json{{"usage", entry}},
                              json{{"usage", json::array({5, entry})}},
                              json{{"usage", json::array({entry, json::array({entry})})}}}) {
        EXPECT_TRUE(HelperClient::parseUsage(reply).empty()) << reply.dump();
    }
    EXPECT_EQ(HelperClient::parseUsage({{"usage", json::array({entry})}}).at(4).cpuNs, 9u);
}

// JSON has no number for NaN or infinity, so encoding fails and the call returns before any
// request reaches the server.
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

// Goes through text, not just a json object, so number formatting is covered too. A missing field
// or a number written as a string makes the decode fail.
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

#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

namespace velko {
namespace {

// A server that answers one connection with raw bytes, whatever they are.
std::string answerOnceWith(const std::string& path, const std::string& bytes,
                           const std::function<std::optional<std::string>()>& call) {
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0)
        return "<no server>";
    // The socket is already listening here, so a connection made before the thread reaches accept
    // waits in the queue. `call` has to connect once, or accept and the join below would wait
    // forever.
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        (void)IPC::readLine(fd);
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a
            // client that hangs up early into an error return instead of a SIGPIPE that ends the
            // process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    const auto result = call();
    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    // Maps the setters' empty optional to a marker, so each outcome can be compared as plain text.
    return result.value_or("<success>");
}

TEST(HelperClientReplies, RepliesTooLargeOrTooDeepAreNoReply) {
    const std::string path = "/tmp/velko-raw-helper-" + std::to_string(::getpid()) + ".sock";
    const auto setFan = [&] { return HelperClient::setFan(0, "auto", 0, path); };
    struct Case {
        const char* name;
        std::string reply;
        std::string result;
    };
    // 116000 bytes in all, far less than the 1 MiB reply accepted below, so it is the depth and
    // not the size that gets this one refused.
    const std::string deep = std::string(58000, '[') + std::string(58000, ']');
    const std::vector<Case> cases = {
        // Nesting that used to overflow the stack when the reply was copied.
        {"deep", "{\"ok\":false,\"error\":" + deep + "}\n", "Helper not running"},
        {"within the depth limit",
         "{\"ok\":false,\"x\":" + std::string(60, '[') + std::string(60, ']') +
             ",\"error\":\"No such fan\"}\n",
         "No such fan"},
        {"past the reply bound", "{\"ok\":false,\"error\":\"" + std::string(5 << 20, 'x') + "\"}\n",
         "Helper not running"},
        {"large but within it", "{\"ok\":false,\"error\":\"" + std::string(1 << 20, 'y') + "\"}\n",
         std::string(1 << 20, 'y')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerOnceWith(path, c.reply, setFan), c.result) << c.name;
}

// Only depth is judged, not validity: the text with 1000 surplus closing brackets passes. A
// doubled backslash is a complete escape, so the quote after it ends the string and the 70
// brackets that follow count.
TEST(JsonDepth, BracketsInsideStringsDoNotCount) {
    struct Case {
        std::string text;
        bool within;
    };
    const std::vector<Case> cases = {
        {std::string(64, '[') + std::string(64, ']'), true},
        {std::string(65, '[') + std::string(65, ']'), false},
        {"{\"a\":\"" + std::string(100, '[') + "\"}", true},
        {"{\"a\":\"\\\"" + std::string(100, '{') + "\"}", true},  // an escaped quote inside
        {"[\"\\\\\"" + std::string(70, ',') + std::string(70, '[') + "]",
         false},  // escape ends, then nesting
        {std::string(1000, ']') + "[[]]", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velko::json::withinDepth(c.text), c.within) << c.text.substr(0, 80);
    // parseBounded gives the same empty result for text that is too deep and for text that is cut
    // short.
    EXPECT_FALSE(velko::json::parseBounded(std::string(65, '[') + std::string(65, ']')));
    EXPECT_EQ(velko::json::parseBounded("{\"a\":[1]}"), (nlohmann::json{{"a", {1}}}));
    EXPECT_FALSE(velko::json::parseBounded("{\"a\":"));
}

}  // namespace
}  // namespace velko
