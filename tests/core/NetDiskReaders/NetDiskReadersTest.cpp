/*
 * Checks the network and disk readers against fake platform services, with counters and time set
 * by hand. The fixture installs its four fakes in the platform's System for the length of a test.
 * A test then sets a fake's data, reads, moves the fake clock and reads again. Rates need two
 * reads of the same reader with time between them, because the first has nothing to compare with.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeNetwork.hpp"
#include "fakes/FakeRegistry.hpp"
#include "fakes/FakeVolumes.hpp"
#include "platform/System.hpp"
#include "velko/NetDiskReaders.hpp"

namespace velko {
namespace {

class NetDisk : public ::testing::Test {
protected:
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(1000.0);
    std::shared_ptr<fakes::FakeNetwork> net = std::make_shared<fakes::FakeNetwork>();
    std::shared_ptr<fakes::FakeVolumes> vols = std::make_shared<fakes::FakeVolumes>();
    std::shared_ptr<fakes::FakeRegistry> registry = std::make_shared<fakes::FakeRegistry>();
    // The lambda reads the four pointers above, and members are built in declaration order, so
    // guard has to stay last.
    platform::ScopedSystem guard{[this](platform::System& s) {
        s.clock = clock;
        s.network = net;
        s.volumes = vols;
        s.registry = registry;
    }};

    // Publishes three drivers of which only the first is usable: the second has a string where the
    // dictionary belongs, the third a string where the byte count belongs. The expected totals are
    // exactly r and w, so counting that "7" would fail the test.
    void disks(uint64_t r, uint64_t w) {
        registry->setServices("IOBlockStorageDriver",
                              {{{"Statistics", {{"Bytes (Read)", r}, {"Bytes (Write)", w}}}},
                               {{"Statistics", "not a dictionary"}},
                               {{"Statistics", {{"Bytes (Read)", "7"}}}}});
    }
};

TEST_F(NetDisk, NetworkRatesSkipLoopbackAndNeverGoNegative) {
    // Only en0 and en1 may count: 1000 + 0 in and 200 + 100 out. Counting lo0 would add 5000 to
    // both totals.
    net->counters = {{"lo0", 8, 5000, 5000}, {"en0", 0, 1000, 200}, {"en1", 0, 0, 100}};
    NetworkReader reader;
    auto first = reader.read();
    EXPECT_EQ(first.downBps, 0);
    EXPECT_EQ(first.upBps, 0);
    EXPECT_EQ(first.totalIn, 1000u);
    EXPECT_EQ(first.totalOut, 300u);

    clock->advance(2);
    // An unsigned 200 - 300 would wrap to a huge rate, so a falling total must give 0, while
    // totalOut itself follows the counters down.
    net->counters = {{"lo0", 8, 9000, 9000}, {"en0", 0, 3000, 100}, {"en1", 0, 0, 100}};
    auto second = reader.read();
    EXPECT_DOUBLE_EQ(second.downBps, 1000);  // (3000 - 1000) / 2
    EXPECT_EQ(second.upBps, 0);              // the sent total went back from 300 to 200
    EXPECT_EQ(second.totalOut, 200u);

    auto same = reader.read();  // no time passed
    EXPECT_EQ(same.downBps, 0);
    EXPECT_EQ(same.upBps, 0);
}

TEST_F(NetDisk, PrimaryInterfaceNameAndIPv4Address) {
    net->primary = "en0";
    net->names = {{"en0", "Wi-Fi"}, {"en1", std::nullopt}};
    // The order is deliberate: neither the first entry for en0 nor the first IPv4 entry is the
    // right answer, so the reader has to match both interface and family.
    net->addressList = {{"en0", AF_INET6, "fe80::1"},
                        {"en1", AF_INET, "10.0.0.9"},
                        {"en0", AF_INET, "192.168.1.20"}};
    NetworkReader reader;
    auto s = reader.read();
    EXPECT_EQ(s.interface, "en0");
    EXPECT_EQ(s.interfaceName, "Wi-Fi");
    EXPECT_EQ(s.address, "192.168.1.20");
    reader.read();
    EXPECT_EQ(net->interfaceQueries, 1);  // display names are looked up once
    // en1 is listed without a display name and utun3 is not listed at all; both fall back to the
    // interface's own name.
    EXPECT_EQ(reader.displayName("en1"), "en1");
    EXPECT_EQ(reader.displayName("utun3"), "utun3");

    net->primary.reset();
    auto offline = NetworkReader{}.read();
    EXPECT_EQ(offline.interface, "");
    EXPECT_EQ(offline.interfaceName, "");
    EXPECT_EQ(offline.address, "");

    net->primary = "en2";
    net->addressList = {{"en2", AF_INET6, "fe80::2"}};
    EXPECT_EQ(NetworkReader{}.read().address, "");
}

TEST_F(NetDisk, ANewAddressShowsWithinAFewReadsAndANewInterfaceAtOnce) {
    net->primary = "en0";
    net->addressList = {{"en0", AF_INET, "192.168.1.20"}, {"en1", AF_INET, "10.0.0.9"}};
    NetworkReader reader;
    EXPECT_EQ(reader.read().address, "192.168.1.20");
    net->addressList = {{"en0", AF_INET, "192.168.1.77"}, {"en1", AF_INET, "10.0.0.9"}};
    std::string seen;
    // A reader may hold on to an address for a while, so the change gets up to addressReads reads
    // to appear.
    for (int i = 0; i < NetworkReader::addressReads && seen != "192.168.1.77"; ++i)
        seen = reader.read().address;
    EXPECT_EQ(seen, "192.168.1.77");
    net->primary = "en1";
    EXPECT_EQ(reader.read().address, "10.0.0.9");
    net->primary = "en0";
    EXPECT_EQ(reader.read().address, "192.168.1.77");
}

TEST_F(NetDisk, DiskRatesFromBlockStorageStatistics) {
    disks(4096, 1024);
    DiskReader reader;
    auto first = reader.read();
    EXPECT_EQ(first.readBps, 0);
    clock->advance(0.5);
    disks(8192, 512);
    auto second = reader.read();
    // (8192 - 4096) / 0.5 s; the written total fell from 1024 to 512, so its rate is 0.
    EXPECT_DOUBLE_EQ(second.readBps, 8192);
    EXPECT_EQ(second.writeBps, 0);
    EXPECT_EQ(DiskReader::ioCounters(), (std::pair<uint64_t, uint64_t>{8192, 512}));
}

platform::VolumeResources volume(std::string path, std::optional<std::string> name = std::nullopt) {
    platform::VolumeResources v;
    v.path = std::move(path);
    v.name = std::move(name);
    v.totalCapacity = 1000;
    v.availableCapacity = 400;
    return v;
}

TEST_F(NetDisk, VolumeListFiltersFallsBackAndPutsRootFirst) {
    auto data = volume("/System/Volumes/Data", "Data");
    auto vm = volume("/System/Volumes/VM", "VM");
    data.isBrowsable = false;  // the OS's own volumes, as the platform reports them
    vm.isBrowsable = false;
    auto hidden = volume("/Volumes/Recovery", "Recovery");
    hidden.isBrowsable = false;
    auto usb = volume("/Volumes/USB");
    usb.isRemovable = true;
    usb.availableForImportantUsage = 350;
    auto root = volume("/", "Macintosh HD");
    root.isRootFileSystem = true;
    root.isBrowsable = false;  // the root stays even when not browsable
    auto backup = volume("/Volumes/Backup", "Backup");
    backup.totalCapacity.reset();
    backup.availableCapacity.reset();
    // The entry without a value sits before backup and root, so it must be passed over without
    // ending the list. Root comes last here and first in the result.
    vols->list = std::vector<std::optional<platform::VolumeResources>>{
        data, vm, hidden, usb, std::nullopt, backup, root};

    auto list = DiskReader::volumes();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (VolumeInfo{"Macintosh HD", "/", 1000, 400, false, false, true, ""}));
    EXPECT_EQ(list[1].name, "Backup");
    EXPECT_EQ(list[1].total, 0u);
    EXPECT_EQ(list[1].free, 0u);
    EXPECT_EQ(list[2].name, "USB");  // last path component
    EXPECT_EQ(list[2].free, 350u);   // important-usage figure preferred
    EXPECT_TRUE(list[2].isRemovable);
    EXPECT_FALSE(list[2].isRoot);

    vols->list.reset();
    EXPECT_TRUE(DiskReader::volumes().empty());
}

TEST_F(NetDisk, VolumeListIsCachedForTenSeconds) {
    vols->list = std::vector<std::optional<platform::VolumeResources>>{volume("/", "Root")};
    DiskReader reader;
    EXPECT_EQ(reader.read().volumes.size(), 1u);
    vols->list->push_back(volume("/Volumes/New", "New"));
    clock->advance(5);
    EXPECT_EQ(reader.read().volumes.size(), 1u);
    clock->advance(4.9);
    EXPECT_EQ(reader.read().volumes.size(), 1u);
    // 5 + 4.9 s is still inside the ten seconds; this last 0.1 s reaches the limit, so four reads
    // make two queries.
    clock->advance(0.1);
    EXPECT_EQ(reader.read().volumes.size(), 2u);
    EXPECT_EQ(vols->queries, 2);
}

}  // namespace
}  // namespace velko
