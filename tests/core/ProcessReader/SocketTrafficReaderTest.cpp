#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeDescriptors.hpp"
#include "fakes/FakeNetwork.hpp"
#include "platform/System.hpp"
#include "velko/ProcessReader.hpp"

namespace velko {
namespace {

using Bytes = std::pair<uint64_t, uint64_t>;

class SocketTrafficReaderTest : public ::testing::Test {
protected:
    std::shared_ptr<fakes::FakeNetwork> network = std::make_shared<fakes::FakeNetwork>();
    std::shared_ptr<fakes::FakeDescriptors> descriptors =
        std::make_shared<fakes::FakeDescriptors>();
    // The thread's CPU time stands still unless a test moves it: no read is paced.
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>();
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.network = network;
        s.descriptors = descriptors;
        s.clock = clock;
    }};
    SocketTrafficReader reader;
    std::vector<int32_t> pids{100, 200};

    void SetUp() override {
        network->sockets.emplace();
        descriptors->processes[100];
        descriptors->processes[200];
    }

    NetTopReader::Counters read() {
        auto traffic = reader.read(pids);
        EXPECT_TRUE(traffic.has_value());
        if (!traffic) return {};
        EXPECT_EQ(traffic->source, "sockets");
        return traffic->bytes;
    }
    Bytes of(int32_t pid) {
        auto bytes = read();
        auto it = bytes.find(pid);
        return it == bytes.end() ? Bytes{0, 0} : it->second;
    }
};

TEST_F(SocketTrafficReaderTest, SocketsAreCreditedToTheProcessHoldingThem) {
    descriptors->socket(100, 3, 7001);
    descriptors->socket(100, 4, 7002);
    descriptors->socket(200, 3, 7003);
    descriptors->socket(200, 4, 9999);  // a socket of another kind: not in the TCP table
    network->socket(7001, 1000, 10);
    network->socket(7002, 500, 20);
    network->socket(7003, 7, 3000);
    network->socket(8000, 123, 456);  // held by no process this user may see
    auto bytes = read();
    EXPECT_EQ(bytes, (NetTopReader::Counters{{100, {1500, 30}}, {200, {7, 3000}}}));

    network->socket(7001, 4000, 10);
    EXPECT_EQ(of(100), (Bytes{4500, 30}));
}

TEST_F(SocketTrafficReaderTest, TotalsDoNotFallWhenASocketClosesAndGoWhenTheProcessEnds) {
    descriptors->socket(100, 3, 7001);
    network->socket(7001, 1000, 2000);
    EXPECT_EQ(of(100), (Bytes{1000, 2000}));
    network->socket(7001, 1500, 2500);
    EXPECT_EQ(of(100), (Bytes{1500, 2500}));

    // Closed: gone from the table and from the process's descriptors.
    network->close(7001);
    descriptors->closeDescriptor(100, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(of(100), (Bytes{1500, 2500})) << "read " << i;

    // A new socket adds to what the closed one carried.
    descriptors->socket(100, 3, 7005);
    network->socket(7005, 10, 20);
    EXPECT_EQ(of(100), (Bytes{1510, 2520}));

    // Once the process has ended, a process under its pid starts from nothing.
    pids = {200};
    EXPECT_EQ(read().count(100), 0u);
    pids = {100, 200};
    descriptors->processes[100].clear();
    EXPECT_EQ(of(100), (Bytes{0, 0}));
}

TEST_F(SocketTrafficReaderTest, ASocketMissingFromOneTableIsNotCountedTwice) {
    descriptors->socket(100, 3, 7001);
    network->socket(7001, 1000, 2000);
    EXPECT_EQ(of(100), (Bytes{1000, 2000}));
    network->close(7001);  // moved between hash chains while the table was read
    EXPECT_EQ(of(100), (Bytes{1000, 2000}));
    network->socket(7001, 1200, 2000);
    EXPECT_EQ(of(100), (Bytes{1200, 2000}));
    // A counter that reads lower than before (a torn read) does not pull the total down.
    network->socket(7001, 1100, 1900);
    EXPECT_EQ(of(100), (Bytes{1200, 2000}));
}

TEST_F(SocketTrafficReaderTest, ATableNotReadWholeGivesNoFiguresAndTheNextCarriesOn) {
    descriptors->socket(100, 3, 7001);
    descriptors->socket(100, 4, 7002);
    network->socket(7001, 1000, 0);
    network->socket(7002, 500, 0);
    EXPECT_EQ(of(100), (Bytes{1500, 0}));

    network->close(7002);
    network->sockets->complete = false;
    EXPECT_FALSE(reader.read(pids).has_value());
    EXPECT_TRUE(reader.available());
    network->sockets->complete = true;
    network->socket(7002, 600, 0);
    EXPECT_EQ(of(100), (Bytes{1600, 0}));

    // A system with no socket table at all says so, so the tool can answer instead.
    network->sockets.reset();
    EXPECT_FALSE(reader.read(pids).has_value());
    EXPECT_FALSE(reader.available());
}

TEST_F(SocketTrafficReaderTest, DescriptorsAreListedAgainOnlyWhenTheCountChanges) {
    for (int fd = 3; fd < 13; ++fd) {
        descriptors->socket(100, fd, 7000 + static_cast<uint64_t>(fd));
        network->socket(7000 + static_cast<uint64_t>(fd), 100, 100);
    }
    EXPECT_EQ(of(100), (Bytes{1000, 1000}));
    const int afterFirst = descriptors->listQueries;
    EXPECT_EQ(afterFirst, 2);  // each process listed once

    for (int i = 0; i < 5; ++i) {
        network->socket(7003, 200 + static_cast<uint64_t>(i), 100);
        read();
    }
    EXPECT_EQ(descriptors->listQueries, afterFirst) << "nothing changed: nothing listed";

    // A new connection changes the count: that process alone is listed.
    descriptors->socket(200, 3, 7100);
    network->socket(7100, 50, 60);
    EXPECT_EQ(of(200), (Bytes{50, 60}));
    EXPECT_EQ(descriptors->listQueries, afterFirst + 1);
}

TEST_F(SocketTrafficReaderTest, ASocketReplacedWithoutChangingTheCountIsFound) {
    descriptors->socket(100, 3, 7001);
    network->socket(7001, 1000, 0);
    EXPECT_EQ(of(100), (Bytes{1000, 0}));
    // One connection closed and another opened between two reads: same count.
    descriptors->closeDescriptor(100, 3);
    descriptors->socket(100, 3, 7002);
    network->close(7001);
    network->socket(7002, 40, 0);
    EXPECT_EQ(of(100), (Bytes{1040, 0}));
}

TEST_F(SocketTrafficReaderTest, ASocketHandedToAChildCountsOnInTheChildFromThere) {
    descriptors->socket(100, 3, 7001);
    descriptors->socket(200, 5, 7001);  // inherited
    network->socket(7001, 1000, 100);
    auto bytes = read();
    EXPECT_EQ(bytes[100].first + bytes[200].first, 1000u) << "one socket is counted once";

    // The parent ends; the child goes on using the socket, and is found holding it by
    // the next search of every process.
    pids = {200};
    descriptors->processes.erase(100);
    network->socket(7001, 1300, 100);
    NetTopReader::Counters later;
    for (int i = 0; i <= SocketTrafficReader::fullSearchEvery && !later.count(200); ++i)
        later = read();
    EXPECT_EQ(later[200].first, bytes[200].first + 300) << "only what came after the hand-over";
}

TEST_F(SocketTrafficReaderTest, SocketsOfProcessesThisUserMayNotReadAreNotSearchedEveryRead) {
    descriptors->socket(100, 3, 7001);
    descriptors->socket(200, 3, 7002);
    descriptors->unreadable.insert(200);
    network->socket(7001, 10, 0);
    network->socket(7002, 99, 0);
    EXPECT_EQ(read(), (NetTopReader::Counters{{100, {10, 0}}}));
    const int listed = descriptors->listQueries;
    for (int i = 0; i < 2 * SocketTrafficReader::fullSearchEvery; ++i) read();
    // The search for the unknown socket gave up at once: nothing is listed again.
    EXPECT_EQ(descriptors->listQueries, listed);

    // New connections of that process keep coming: the processes holding known sockets
    // are not listed again for them at every read, only in the occasional full search.
    for (int i = 0; i < SocketTrafficReader::fullSearchEvery - 1; ++i) {
        network->socket(7100 + static_cast<uint64_t>(i), 1, 1);
        read();
    }
    EXPECT_LE(descriptors->listQueries, listed + 1);
}

TEST_F(SocketTrafficReaderTest, WithoutDescriptorCountsNewSocketsAreStillFound) {
    descriptors->countsKnown = false;
    descriptors->socket(100, 3, 7001);
    network->socket(7001, 10, 0);
    EXPECT_EQ(of(100), (Bytes{10, 0}));
    descriptors->socket(200, 3, 7002);
    network->socket(7002, 20, 0);
    // Process 200 holds no TCP socket yet, so only the search of everything finds it.
    NetTopReader::Counters bytes;
    for (int i = 0; i <= SocketTrafficReader::fullSearchEvery && !bytes.count(200); ++i)
        bytes = read();
    EXPECT_EQ(bytes[200], (Bytes{20, 0}));
}

// What the process table says of the two processes: each single-threaded, started at
// its own moment, scheduled `runs` times so far.
struct Table {
    std::map<int32_t, uint64_t> runs{{100, 1}, {200, 1}};
    std::map<int32_t, Instant> started{{100, 1000.0}, {200, 2000.0}};
    std::vector<ProcessActivity> activity() const {
        std::vector<ProcessActivity> out;
        for (const auto& [pid, n] : runs)
            out.push_back({pid, started.at(pid), std::pair<uint64_t, uint64_t>{n * 1000, n}});
        return out;
    }
};

TEST_F(SocketTrafficReaderTest, ASleepingProcessIsNotLookedAtButItsTrafficIsCounted) {
    Table table;
    descriptors->socket(100, 3, 7001);
    descriptors->socket(200, 3, 7002);
    network->socket(7001, 1000, 10);
    network->socket(7002, 5, 5);
    ASSERT_TRUE(reader.read(table.activity()));
    const int counts = descriptors->countQueries, lists = descriptors->listQueries;

    // Neither runs; the kernel goes on receiving for 100.
    network->socket(7001, 9000, 10);
    auto traffic = reader.read(table.activity());
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->bytes[100], (Bytes{9000, 10}));
    EXPECT_EQ(descriptors->countQueries, counts) << "no process ran: no descriptor looked at";
    EXPECT_EQ(descriptors->listQueries, lists);

    // 200 runs and opens a connection: it alone is looked at and listed, and credited.
    table.runs[200] = 2;
    descriptors->socket(200, 4, 7003);
    network->socket(7003, 300, 400);
    traffic = reader.read(table.activity());
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->bytes[200], (Bytes{305, 405}));
    EXPECT_EQ(traffic->bytes[100], (Bytes{9000, 10}));
    EXPECT_EQ(descriptors->countQueries, counts + 1);
    EXPECT_EQ(descriptors->listQueries, lists + 1);

    // 200 runs again, closes that connection and opens another: the count is the same,
    // the table's new socket has it listed again, and the closed one's bytes stay.
    table.runs[200] = 3;
    descriptors->closeDescriptor(200, 4);
    descriptors->socket(200, 4, 7004);
    network->close(7003);
    network->socket(7004, 1, 1);
    traffic = reader.read(table.activity());
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->bytes[200], (Bytes{306, 406}));
}

TEST_F(SocketTrafficReaderTest, AProcessUnderAReusedPidStartsFromNothing) {
    Table table;
    descriptors->socket(100, 3, 7001);
    network->socket(7001, 1000, 2000);
    ASSERT_TRUE(reader.read(table.activity()));
    network->close(7001);
    descriptors->closeDescriptor(100, 3);
    table.runs[100] = 2;
    for (int i = 0; i < 3; ++i) {
        auto traffic = reader.read(table.activity());
        ASSERT_TRUE(traffic);
        EXPECT_EQ(traffic->bytes[100], (Bytes{1000, 2000}))
            << "a closed socket's bytes stay while its process lives";
    }

    // Between two reads the process ends and another starts under its pid, with the same
    // scheduler count as the old one's last.
    table.started[100] = 1500.0;
    descriptors->socket(100, 3, 7009);
    network->socket(7009, 7, 8);
    auto traffic = reader.read(table.activity());
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->bytes[100], (Bytes{7, 8}));
}

TEST_F(SocketTrafficReaderTest, ATableTooDearToReadEveryTimeIsReadEveryFewCalls) {
    Table table;
    descriptors->socket(100, 3, 7001);
    network->socket(7001, 100, 0);
    ASSERT_TRUE(reader.read(table.activity()));  // the first read sets no pace

    // Each read costs more than four calls may and less than five: with two processes
    // the floor is the budget.
    clock->cpuStep = 4.5 * SocketTrafficReader::passBudgetFloor;
    uint64_t received = 100;
    std::vector<bool> fresh;
    for (int call = 0; call < 11; ++call) {
        received += 10;
        network->socket(7001, received, 0);
        auto traffic = reader.read(table.activity());
        ASSERT_TRUE(traffic);
        fresh.push_back(!traffic->repeated);
        // Between reads the last read's totals are answered again; a read's are exact.
        EXPECT_EQ(traffic->bytes[100].first,
                  traffic->repeated ? received - 10 * (call % 5) : received)
            << "call " << call;
    }
    EXPECT_EQ(fresh, (std::vector<bool>{true, false, false, false, false, true, false, false, false,
                                        false, true}));
    EXPECT_EQ(reader.readEvery(), 5);

    // Unpaced, or cheap again: every call reads.
    clock->cpuStep = 0;
    for (int call = 0; call < 4; ++call) reader.read(table.activity());
    auto traffic = reader.read(table.activity());
    ASSERT_TRUE(traffic);
    EXPECT_FALSE(traffic->repeated);
    EXPECT_EQ(reader.readEvery(), 1);
}

}  // namespace
}  // namespace velko
