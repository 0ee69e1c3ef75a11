/*
 * Checks the Linux probes for a program's architecture and a process's memory history. Most tests
 * pass strings to the parsers: ELF headers, binfmt entries, status and stat text, and device-tree
 * lists, so cut or foreign input needs no fixture files. The last test goes through
 * makeExecutables, first on the running test process and then on a root that holds no processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/System.hpp"
#include "platform/linux/LinuxExecutables.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

// An ELF identification and header up to e_machine.
std::string elf(unsigned char elfClass, unsigned char data, uint16_t machine) {
    // The machine number fills bytes 18 and 19, so 20 bytes is the shortest header that holds it.
    // The case cut to 19 loses half of the number.
    std::string h(20, '\0');
    h[0] = '\x7f';
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = static_cast<char>(elfClass);
    h[5] = static_cast<char>(data);
    // Encoding 2 puts the high byte first: machine 21 (0x0015) is stored as 00 15 here and as 15
    // 00 in the other branch.
    if (data == 2) {
        h[18] = static_cast<char>(machine >> 8);
        h[19] = static_cast<char>(machine & 0xff);
    } else {
        h[18] = static_cast<char>(machine & 0xff);
        h[19] = static_cast<char>(machine >> 8);
    }
    return h;
}

TEST(LinuxExecutablesTest, ElfMachines) {
    struct Case {
        std::string header;
        std::optional<std::string> machine;
    };
    const Case cases[] = {
        {elf(2, 1, 62), "x86_64"},
        {elf(2, 1, 183), "arm64"},
        {elf(1, 1, 3), "i386"},
        {elf(1, 1, 40), "arm"},
        {elf(2, 1, 243), "riscv64"},
        {elf(2, 2, 21), "ppc64"},  // big-endian
        {elf(2, 1, 21), "ppc64le"},
        {elf(2, 2, 22), "s390x"},
        {elf(2, 1, 9999), std::nullopt},
        {elf(2, 1, 62).substr(0, 19), std::nullopt},  // cut short
        {"#!/bin/sh\nexec true\n....", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(elfMachine(c.header), c.machine);
}

TEST(LinuxExecutablesTest, BinfmtEntries) {
    EXPECT_EQ(binfmtInterpreter("enabled\ninterpreter /usr/bin/qemu-x86_64-static\nflags: "
                                "OCF\noffset 0\nmagic 7f454c46\n"),
              "/usr/bin/qemu-x86_64-static");
    EXPECT_EQ(binfmtInterpreter("disabled\ninterpreter /usr/bin/qemu-x86_64-static\n"),
              std::nullopt);
    EXPECT_EQ(binfmtInterpreter("enabled\nflags: \n"), std::nullopt);
    EXPECT_EQ(binfmtInterpreter(""), std::nullopt);
}

TEST(LinuxExecutablesTest, MemoryHistoryFields) {
    EXPECT_EQ(peakResident("Name:\tnode\nVmPeak:\t 999 kB\nVmHWM:\t   2048 kB\nVmRSS:\t 1024 kB\n"),
              2048u * 1024);
    EXPECT_EQ(peakResident("Name:\tkthreadd\nThreads:\t1\n"), std::nullopt);
    EXPECT_EQ(peakResident("XVmHWM: 5 kB\n"), std::nullopt);
    EXPECT_EQ(majorFaults("1234 (tmux: server) S 1 1234 1234 0 -1 4194560 5000 0 77 0 10 20"), 77u);
    // The command name may itself contain ") ", so fields count from the last parenthesis. After
    // it, S is the first value and the major faults are the tenth, here 3.
    EXPECT_EQ(majorFaults("1 (a) b) c) S 0 1 1 0 -1 0 1 2 3 4"), 3u);
    EXPECT_EQ(majorFaults("1 (short) S 0 1"), std::nullopt);
    EXPECT_EQ(majorFaults("no parenthesis"), std::nullopt);
}

TEST(LinuxExecutablesTest, AppleDeviceTree) {
    // The explicit length keeps the NULs that separate the entries; built from the bare literal,
    // the string would end after the first one.
    EXPECT_TRUE(appleCompatible(std::string("apple,j293\0apple,t8103\0apple,arm-platform\0", 43)));
    EXPECT_FALSE(appleCompatible(std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 35)));
    EXPECT_FALSE(appleCompatible(""));
}

TEST(LinuxExecutablesTest, ThisProcess) {
    auto images = makeExecutables(HostPaths{});
    auto own = images->processArchitecture(::getpid());
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->machine.empty());
    EXPECT_FALSE(own->translated);
    EXPECT_FALSE(images->processArchitecture(-5));
    auto memory = images->memoryHistory(::getpid());
    ASSERT_TRUE(memory);
    EXPECT_GT(memory->peakFootprint, 0u);
    // A fixture root without any processes.
    EXPECT_FALSE(makeExecutables(HostPaths{"/nonexistent", "/nonexistent", "/nonexistent"})
                     ->processArchitecture(1));
}

}  // namespace
}  // namespace velko::platform::linux
