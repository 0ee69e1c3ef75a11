/*
 * Checks the parsers and rules behind the network, volume and disk figures on Linux. Text tables
 * become interface counters, a primary interface, mount entries and disk rows; further functions
 * then decide which mounts are shown and which disks are counted. Volume sizes are tested against
 * recorded stat and df output, by passing the block counts through fillSizes into a VolumeInfo and
 * comparing its totals with df's.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/LinuxNetwork.hpp"
#include "platform/linux/LinuxVolumes.hpp"
#include "velko/Models.hpp"

namespace velko::platform::linux {
namespace {

TEST(LinuxNetwork, ParsesNetDevCounters) {
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo:    3819      39    0    0    0     0          0         0     3819      39    0   "
        " 0    0     0       0          0\n"
        "  eth0: 13325673     402    0    0    0     0          0         0    28573     332    0  "
        "  0    0     0       0          0\n"
        "wlp2s0:18446744073709551615 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";
    auto list = parseNetDev(text);
    // The two heading lines also contain text before a bar or a colon-free column list, and must
    // not become interfaces.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].name, "eth0");
    EXPECT_EQ(list[1].received, 13325673u);
    EXPECT_EQ(list[1].sent, 28573u);
    // Long names run into the counters with no space after the colon.
    EXPECT_EQ(list[2].name, "wlp2s0");
    // This is the largest 64-bit unsigned value, so a counter parsed through a signed or floating
    // type would not come back intact.
    EXPECT_EQ(list[2].received, 18446744073709551615ull);
    EXPECT_EQ(list[2].sent, 7u);
}

TEST(LinuxNetwork, DefaultRouteWithTheLowestMetricIsPrimary) {
    // A default route has an all-zero destination and mask. Two rows qualify, and eth0 wins with
    // metric 100 over wlan0's 600 although it is listed later. The last row has metric 0 but leads
    // to a single network, so it does not compete.
    const char* text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    EXPECT_EQ(parseDefaultRoute(text), "eth0");
    const char* offline =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    EXPECT_EQ(parseDefaultRoute(offline), std::nullopt);
    EXPECT_EQ(parseDefaultRoute(""), std::nullopt);
}

TEST(LinuxVolumes, ParsesMountInfoWithEscapesAndOptionalFields) {
    // The optional fields before the lone dash vary from none to two here, so the file system type
    // must be found after the dash, not at a fixed column. A space inside a path is written as the
    // octal escape \040.
    const char* text =
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "90 28 8:17 / /media/usb\\040stick rw master:3 shared:9 - vfat /dev/sdb1 rw\n"
        "91 28 254:0 /var/lib/x/hosts /etc/hosts rw - ext4 /dev/vda rw\n";
    auto m = parseMountInfo(text);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].mountPoint, "/");
    EXPECT_EQ(m[0].fsType, "ext4");
    EXPECT_EQ(m[0].majorMinor, "254:0");
    EXPECT_EQ(m[2].mountPoint, "/media/usb stick");
    EXPECT_EQ(m[2].fsType, "vfat");
    EXPECT_EQ(m[2].source, "/dev/sdb1");
    // A bind mount shows a root other than "/": here a single file of the device appears at
    // /etc/hosts.
    EXPECT_EQ(m[3].root, "/var/lib/x/hosts");
}

// Recorded on an ext4 root with a large reservation: `stat -f -c '%S %b %f %a' /` and `df -B1 /`
// taken together. The volume's used figure must be df's, not total − available.
TEST(LinuxVolumes, UsedAgreesWithDfAndReservedBlocksAreNotUsed) {
    const std::string dir = std::string(VELKO_FIXTURES) + "/linux/volume-reserved-blocks/";
    std::ifstream stat(dir + "stat-f.txt");
    uint64_t fragment = 0, blocks = 0, freeBlocks = 0, available = 0;
    // An assertion is needed because a missing fixture would otherwise leave the counts at zero
    // and confuse the later checks.
    ASSERT_TRUE(stat >> fragment >> blocks >> freeBlocks >> available);
    std::ifstream df(dir + "df.txt");
    std::string header, device, mountPoint, percent;
    // The heading row has to be consumed first, or its words would be read as the device and
    // sizes.
    std::getline(df, header);
    uint64_t dfSize = 0, dfUsed = 0, dfAvailable = 0;
    ASSERT_TRUE(df >> device >> dfSize >> dfUsed >> dfAvailable >> percent >> mountPoint);

    platform::VolumeResources r;
    // The three counts are in units of the fragment size. Blocks that are free but not available
    // to ordinary users form the reserve.
    fillSizes(r, fragment, blocks, freeBlocks, available);
    VolumeInfo v{"/",  "/",  *r.totalCapacity, *r.availableCapacity, false,
                 true, true, "ext4",           *r.reservedCapacity};
    EXPECT_EQ(v.total, dfSize);
    EXPECT_EQ(v.free, dfAvailable);
    // Used is what remains after both the free and the reserved bytes are taken from the total,
    // which equals total blocks minus free blocks.
    EXPECT_EQ(v.used(), dfUsed);
    EXPECT_GT(v.reserved, 0u);

    // Damaged counts never give a used figure above the total.
    fillSizes(r, 4096, 10, 20, 30);
    // With 20 blocks free and 30 available the unsigned difference would wrap around, so the
    // reserve is held at zero.
    EXPECT_EQ(*r.reservedCapacity, 0u);
    VolumeInfo odd{"x", "/x", 100, 90, false, true, false, "ext4", 50};
    // 100 - 90 - 50 would fall below zero and wrap to a huge number; the result stops at 0.
    EXPECT_EQ(odd.used(), 0u);
}

TEST(LinuxVolumes, ClassifiesFileSystems) {
    // Each mount is listed as device number, root, mount point, type and source. A squashfs image
    // counts as pseudo although it sits on a loop device, while a network share counts as a real,
    // browsable volume.
    struct Case {
        MountEntry m;
        bool pseudo;
        bool browsable;
    } cases[] = {
        {{"", "/", "/", "ext4", "/dev/vda"}, false, true},
        {{"", "/", "/proc", "proc", "proc"}, true, false},
        {{"", "/", "/snap/x/1", "squashfs", "/dev/loop3"}, true, false},
        {{"", "/", "/run", "tmpfs", "tmpfs"}, true, false},
        {{"", "/", "/mnt/share", "nfs4", "server:/export"}, false, true},
        {{"", "/", "/sys/fs/cgroup/cpu", "cgroup", "cgroup"}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPseudoFileSystem(c.m.fsType), c.pseudo) << c.m.fsType;
        EXPECT_EQ(isBrowsableMount(c.m), c.browsable) << c.m.mountPoint;
    }
}

}  // namespace
}  // namespace velko::platform::linux

#include "platform/linux/LinuxDiskStats.hpp"

namespace velko::platform::linux {
namespace {

TEST(LinuxDiskStats, CountsWholePhysicalDisksOnly) {
    const char* text =
        "   7       0 loop0 10 0 80 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
        " 254       0 vda 30965 12414 3285178 6022 3336 5356 656424 1298 0 3296 7984\n"
        " 254       1 vda1 30000 12000 3000000 6000 3000 5000 600000 1200 0 3000 7000\n"
        " 253       0 zram0 5 0 40 0 5 0 40 0 0 0 0\n"
        " 252       0 dm-0 100 0 800 0 100 0 800 0 0 0 0\n"
        "   8       0 sda 1 0 2 0 1 0 4 0 0 0 0\n";
    auto rows = parseDiskStats(text);
    ASSERT_EQ(rows.size(), 6u);
    // Disk statistics count sectors of 512 bytes whatever the disk's own block size. The third
    // number after the name is sectors read and the seventh is sectors written.
    EXPECT_EQ(rows[1].bytesRead, 3285178ull * 512);
    EXPECT_EQ(rows[1].bytesWritten, 656424ull * 512);
    // Accepts loop0 and zram0 as whole devices on purpose, so their absence from the result shows
    // that blockStorageDrivers drops them itself. Only the partition vda1 is refused here.
    auto whole = [](const std::string& n) {
        return n == "vda" || n == "dm-0" || n == "sda" || n == "loop0" || n == "zram0";
    };
    // Marks dm-0 as built on other disks; counting it too would add the same transfers twice.
    auto stacked = [](const std::string& n) { return n == "dm-0"; };
    auto drivers = blockStorageDrivers(rows, whole, stacked);
    // Of six rows only vda and sda remain, in table order.
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].properties["BSD Name"], "vda");
    EXPECT_EQ(drivers[0].properties["Statistics"]["Bytes (Read)"], 3285178ull * 512);
    // This is sda's row: 4 sectors written * 512 = 2048 bytes.
    EXPECT_EQ(drivers[1].properties["Statistics"]["Bytes (Write)"], 2048u);
}

}  // namespace
}  // namespace velko::platform::linux
