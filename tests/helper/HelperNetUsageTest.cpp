// The "netUsage" request over stand-in kernel counters, and the client's reading of its reply.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Dispatcher.hpp"
#include "NetUsageRequest.hpp"
#include "velko/HelperClient.hpp"
#include "velko/IPC.hpp"

namespace velko::helper {
namespace {

using nlohmann::json;

// Counters with fixed contents, or a read that fails.
class FixedCounters final : public NetCounters {
public:
    explicit FixedCounters(std::optional<NetUsage> usage) : usage_(std::move(usage)) {}
    std::optional<NetUsage> read(std::string& error) const override {
        if (!usage_) error = "couldn't read the process counters: Bad file descriptor";
        return usage_;
    }

private:
    std::optional<NetUsage> usage_;
};

// Gives the dispatcher counters that started: a non-null reader and an empty error text. With
// std::nullopt the reader still exists but its read() fails, which is a different case from a
// start that holds no reader.
std::shared_ptr<const NetCountersStart> running(std::optional<NetUsage> usage) {
    return std::make_shared<const NetCountersStart>(
        NetCountersStart{std::make_shared<const FixedCounters>(std::move(usage)), "", false});
}

// Each call builds its own Dispatcher holding nothing but the given counters, so no state passes
// from one request to the next. A null net stands for a helper that was never given a counters
// start.
json ask(std::shared_ptr<const NetCountersStart> net, const json& request,
         Clearance clearance = Clearance::listed) {
    Duties duties;
    duties.net = std::move(net);
    return Dispatcher(duties).handle(request, clearance);
}

TEST(HelperNetUsage, CountersBusiestFirstForAnyAllowedClient) {
    NetUsage usage;
    // The pair inside each entry is sent, then received. The totals are 101, 5000 and 7, so the
    // reply must put pid 11 first, then 10, then 12, rather than keep this order.
    usage.processes = {{10, {100, 1}}, {11, {0, 5000}}, {12, {7, 0}}};
    // Totals of 100, 1000 and 1 put group 4242 ahead of group 1. Group 77 has an empty path, so
    // its entry in the reply carries no "path" key at all.
    usage.cgroups = {
        {1, "/", {50, 50}}, {4242, "/system.slice/web.service", {900, 100}}, {77, "", {1, 0}}};
    const auto net = running(usage);
    const json expected = {
        {"ok", true},
        {"processes",
         {{{"pid", 11}, {"received", 5000}, {"sent", 0}},
          {{"pid", 10}, {"received", 1}, {"sent", 100}},
          {{"pid", 12}, {"received", 0}, {"sent", 7}}}},
        {"cgroups",
         {{{"id", 4242}, {"path", "/system.slice/web.service"}, {"received", 100}, {"sent", 900}},
          {{"id", 1}, {"path", "/"}, {"received", 50}, {"sent", 50}},
          {{"id", 77}, {"received", 0}, {"sent", 1}}}}};
    // Read-only: a listed client needs no machine clearance; keys besides "cmd" change nothing.
    EXPECT_EQ(ask(net, {{"cmd", "netUsage"}}), expected);
    EXPECT_EQ(
        ask(net, {{"cmd", "netUsage"}, {"pids", "all"}, {"limit", -1}, {"x", {{"y", nullptr}}}}),
        expected);
    EXPECT_EQ(ask(net, {{"cmd", "netUsage"}}, Clearance::machine), expected);
    EXPECT_EQ(ask(net, {{"cmd", "netUsage"}}, Clearance::none),
              (json{{"ok", false}, {"error", "Not allowed"}}));
    // Command names are matched with their case, so this one falls through to the unknown command
    // error.
    EXPECT_EQ(ask(net, {{"cmd", "NetUsage"}}), (json{{"ok", false}, {"error", "Unknown command"}}));

    // The client reads back what the helper wrote.
    const auto parsed = HelperClient::parseNetUsage(expected);
    ASSERT_TRUE(parsed);
    // NetBytes lists received before sent, the reverse of the counters above: pid 11 was given as
    // {0, 5000} and reads back as {5000, 0}.
    EXPECT_EQ(parsed->processes.at(11), (HelperClient::NetBytes{5000, 0}));
    EXPECT_EQ(parsed->processes.at(10), (HelperClient::NetBytes{1, 100}));
    ASSERT_EQ(parsed->cgroups.size(), 3u);
    EXPECT_EQ(parsed->cgroups[0],
              (HelperClient::CgroupNetBytes{4242, "/system.slice/web.service", {100, 900}}));
    // A missing "path" does not drop the group; it reads back with an empty path.
    EXPECT_EQ(parsed->cgroups[2].path, "");
}

TEST(HelperNetUsage, CountersThatAreNotThereSayWhy) {
    struct Case {
        std::shared_ptr<const NetCountersStart> net;
        std::string error;
    };
    // The reason can come from three places: the text stored by a failed start, whatever its last
    // field says; a fixed text when there is no start at all; and the text set by read() when the
    // counters exist but fail.
    const Case cases[] = {
        {std::make_shared<const NetCountersStart>(NetCountersStart{nullptr, "not root", false}),
         "not root"},
        {std::make_shared<const NetCountersStart>(NetCountersStart{
             nullptr, "kernel refused the program: Operation not permitted", true}),
         "kernel refused the program: Operation not permitted"},
        {nullptr, "network counters not started"},
        {running(std::nullopt), "couldn't read the process counters: Bad file descriptor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.net, {{"cmd", "netUsage"}}), (json{{"ok", false}, {"error", c.error}}))
            << c.error;
}

TEST(HelperNetUsage, ReplyStaysUnderTheClientsLimit) {
    // An entry for one of the higher pids takes 58 bytes as JSON, so 80,000 of them come to more
    // than 4 MB.
    NetUsage usage;
    // More than fits: the busiest are kept, the rest left out and the reply says so.
    for (int32_t pid = 1; pid <= 80'000; ++pid)
        usage.processes.push_back(
            {pid, {static_cast<uint64_t>(pid) * 1'000'000'000ULL, 12'345'678'901ULL}});
    usage.cgroups.push_back({9, std::string(4000, 'g'), {1, 1}});
    // A folder name that is not UTF-8 cannot be written as JSON text: the group keeps its id.
    usage.cgroups.push_back({10, "/bad\xff", {2, 2}});
    const json reply = ask(running(usage), {{"cmd", "netUsage"}});
    const std::string text = reply.dump();
    EXPECT_LE(text.size(), maxNetUsageReplyBytes);
    EXPECT_LT(text.size(), IPC::maxReplyBytes);
    EXPECT_EQ(reply["truncated"], true);
    // Guards against a reply that meets the limit by dropping nearly everything, and makes the
    // index below valid.
    ASSERT_GT(reply["processes"].size(), 1000u);
    EXPECT_LT(reply["processes"].size(), 80'000u);
    // Sent bytes grow with the pid, so the last process added is the busiest and must come first.
    EXPECT_EQ(reply["processes"][0]["pid"], 80'000);

    // Leaves pids 1 to 10 and both groups, which fit without any cut.
    usage.processes.resize(10);
    const json small = ask(running(usage), {{"cmd", "netUsage"}});
    // Asked with contains() because operator[] on a const json must not be given a key that is
    // absent.
    EXPECT_FALSE(small.contains("truncated"));
    ASSERT_EQ(small["cgroups"].size(), 2u);
    // Group 10 totals 4 against 2 for group 9, so it comes first, with its unreadable path left
    // out.
    EXPECT_EQ(small["cgroups"][0], (json{{"id", 10}, {"received", 2}, {"sent", 2}}));
    // dump() throws on a string that is not UTF-8, so one bad folder name passed through would
    // cost the whole reply.
    EXPECT_NO_THROW(small.dump());
}

TEST(HelperNetUsageClient, RepliesReadTolerantly) {
    const json entry = {{"pid", 4}, {"received", 9}, {"sent", 3}};
    // No counters at all: the reader falls back to its own sources.
    for (const json& reply : {json{{"ok", false}, {"error", "not root"}}, json{{"ok", true}},
                              json{{"ok", "true"}, {"processes", {entry}}},
                              json{{"ok", true}, {"processes", entry}}, json::array({entry})}) {
        EXPECT_EQ(HelperClient::parseNetUsage(reply), std::nullopt) << reply.dump();
    }
    // One bad entry must not spoil the rest. Pid 5000000000 is beyond 32 bits, one entry has no
    // pid and one is a bare number, so these three are dropped and pids 4, 6 and 7 stay.
    const auto got = HelperClient::parseNetUsage(
        {{"ok", true},
         {"processes",
          {entry,
           {{"pid", 5000000000LL}, {"sent", 1}},
           {{"sent", 1}},
           5,
           {{"pid", 6}, {"received", -3}, {"sent", 2.5}},
           {{"pid", 7}, {"received", "x"}}}},
         {"cgroups", {{{"id", -1}, {"sent", 1}}, {{"id", 3}, {"path", 5}, {"sent", 8}}, "x"}}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->processes.size(), 3u);
    EXPECT_EQ(got->processes.at(4), (HelperClient::NetBytes{9, 3}));
    // The negative count reads as 0 and 2.5 is cut to 2; for pid 7, text and a missing count both
    // read as 0.
    EXPECT_EQ(got->processes.at(6), (HelperClient::NetBytes{0, 2}));
    EXPECT_EQ(got->processes.at(7), (HelperClient::NetBytes{0, 0}));
    ASSERT_EQ(got->cgroups.size(), 1u);
    // Group 3 survives with its numeric path read as empty, while the negative id and the bare
    // text are dropped.
    EXPECT_EQ(got->cgroups[0], (HelperClient::CgroupNetBytes{3, "", {0, 8}}));

    EXPECT_EQ(HelperClient::netUsage("/tmp/velko-no-such-helper.sock"), std::nullopt);
}

}  // namespace
}  // namespace velko::helper
