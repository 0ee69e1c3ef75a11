/*
 * Answers questions about a process from its /proc directory: its machine, whether an interpreter
 * runs it, its peak memory and its major faults; it also checks the device tree for an Apple
 * platform. The free functions parse text they are given and touch no files, while the class reads
 * each file up to a size limit and passes the text on. Nothing is cached, so each call reflects
 * the files at that moment.
 */
#include "platform/linux/LinuxExecutables.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "FileText.hpp"
#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {

std::optional<std::string> elfMachine(std::string_view header) {
    // The magic is split into two literals because E is a hex digit: written as one, the escape
    // would swallow it. The machine field sits at offsets 18 and 19, hence the minimum of 20
    // bytes.
    if (header.size() < 20 || header.substr(0, 4) !=
                                  "\x7f"
                                  "ELF")
        return std::nullopt;
    // Going through unsigned char stops sign extension, so byte 0xB7 stays 183.
    const auto byte = [&](size_t i) {
        return static_cast<uint16_t>(static_cast<unsigned char>(header[i]));
    };
    const bool is64 = byte(4) == 2;
    const bool bigEndian = byte(5) == 2;
    // The file's own byte order decides which byte is high: B7 00 in a little-endian file gives
    // 0x00 << 8 | 0xB7 = 183, "arm64".
    const uint16_t machine = bigEndian ? static_cast<uint16_t>(byte(18) << 8 | byte(19))
                                       : static_cast<uint16_t>(byte(19) << 8 | byte(18));
    // Some numbers cover several machines: 8 and 243 are split by the 64-bit flag, 21 by byte
    // order.
    switch (machine) {
        case 3:
            return "i386";
        case 8:
            return is64 ? "mips64" : "mips";
        case 20:
            return "ppc";
        case 21:
            return bigEndian ? "ppc64" : "ppc64le";
        case 22:
            return "s390x";
        case 40:
            return "arm";
        case 62:
            return "x86_64";
        case 183:
            return "arm64";
        case 243:
            return is64 ? "riscv64" : "riscv32";
        case 258:
            return "loongarch64";
        default:
            return std::nullopt;
    }
}

std::optional<std::string> binfmtInterpreter(std::string_view entry) {
    bool enabled = false;
    std::optional<std::string> interpreter;
    for (std::string_view line : toolbox::lines(entry)) {
        if (line == "enabled") enabled = true;
        constexpr std::string_view key = "interpreter ";
        if (line.starts_with(key) && line.size() > key.size())
            interpreter = std::string(line.substr(key.size()));
    }
    // Decided after the loop, so the "enabled" line may stand before or after the interpreter
    // line.
    if (!enabled) return std::nullopt;
    return interpreter;
}

// Tests the start of each NUL-separated string, so "apple," in the middle of a name does not
// match. For "foo,bar\0apple,x" the first pass ends at 7 and the second starts at 8 and matches.
bool appleCompatible(std::string_view compatible) {
    size_t start = 0;
    while (start < compatible.size()) {
        size_t end = compatible.find('\0', start);
        // The last string may lack its NUL; taking the end of the text pushes start past it and
        // ends the loop.
        if (end == std::string_view::npos) end = compatible.size();
        if (compatible.substr(start, 6) == "apple,") return true;
        start = end + 1;
    }
    return false;
}

std::optional<uint64_t> peakResident(std::string_view status) {
    constexpr std::string_view key = "VmHWM:";
    auto at = status.find(key);
    // The key must begin a line, and only its first occurrence is looked at.
    if (at == std::string_view::npos || (at > 0 && status[at - 1] != '\n')) return std::nullopt;
    auto rest = status.substr(at + key.size());
    rest = rest.substr(0, rest.find('\n'));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    // Text after the digits is accepted because the line ends in " kB"; only a line with no
    // leading digits fails. "1234 kB" gives 1234 * 1024 = 1263616 bytes.
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    return kb * 1024;
}

std::optional<uint64_t> majorFaults(std::string_view stat) {
    // The name in parentheses may hold spaces and parentheses: fields follow the last ")".
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = stat.substr(close + 1);
    // After ")": state(3) ppid(4) pgrp(5) session(6) tty(7) tpgid(8) flags(9) minflt(10)
    // cminflt(11) majflt(12).
    for (int field = 3; field <= 12; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        auto end = rest.find(' ');
        std::string_view token = rest.substr(0, end);
        if (field == 12) {
            uint64_t value = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            // Here the whole token must be a number, so "12x" is malformed.
            if (ec != std::errc{} || p != token.data() + token.size()) return std::nullopt;
            return value;
        }
        // No space after this token means the line ends before field 12.
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

namespace {

// The machine comes from the ELF header of /proc/PID/exe; a process counts as
// translated when its executable is an enabled binfmt_misc interpreter (qemu-user,
// Rosetta for Linux), since the kernel then runs the interpreter in its place.
// The peak footprint is approximated by the peak resident set (VmHWM), page-ins by
// major faults. Apple silicon is a device tree naming an "apple," platform (Asahi Linux).
class LinuxExecutables final : public Executables {
public:
    explicit LinuxExecutables(HostPaths paths) : paths_(std::move(paths)) {}

    std::optional<ProcessArchitecture> processArchitecture(int32_t pid) override {
        const std::string dir = paths_.proc + "/" + std::to_string(pid);
        struct stat st {};
        // The directory's existence decides whether there is an answer at all; zero and negative
        // ids never reach stat.
        if (pid <= 0 || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
        ProcessArchitecture out;
        const std::string exe = dir + "/exe";
        // An unrecognised header leaves the machine empty, and the process is still reported.
        out.machine = elfMachine(readFile(exe, 64)).value_or("");
        std::error_code ec;
        auto target = std::filesystem::read_symlink(exe, ec);
        // If the link cannot be read, the interpreters are not listed and translated keeps its
        // default.
        if (!ec) {
            for (const auto& interpreter : interpreters())
                if (target == interpreter) out.translated = true;
        }
        return out;
    }

    std::optional<MemoryHistory> memoryHistory(int32_t pid) override {
        const std::string dir = paths_.proc + "/" + std::to_string(pid);
        auto peak = peakResident(readFile(dir + "/status", 8192));
        auto faults = majorFaults(readFile(dir + "/stat", 4096));
        // One figure is enough for an answer; the other is then reported as 0, which a caller
        // cannot tell from a true zero.
        if (!peak && !faults) return std::nullopt;
        return MemoryHistory{peak.value_or(0), faults.value_or(0)};
    }

    bool appleSilicon() override {
        return appleCompatible(readFile(paths_.sys + "/firmware/devicetree/base/compatible", 4096));
    }

private:
    std::vector<std::string> interpreters() {
        std::vector<std::string> out;
        // With the error code, a directory that cannot be opened gives an empty loop instead of an
        // exception.
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(paths_.proc + "/sys/fs/binfmt_misc", ec)) {
            const auto name = entry.path().filename().string();
            // These two are control files of binfmt_misc, not registrations.
            if (name == "register" || name == "status") continue;
            if (auto interpreter = binfmtInterpreter(readFile(entry.path().string(), 4096)))
                out.push_back(*interpreter);
        }
        return out;
    }

    HostPaths paths_;
};

}  // namespace

std::shared_ptr<Executables> makeExecutables(const HostPaths& paths) {
    return std::make_shared<LinuxExecutables>(paths);
}

}  // namespace velko::platform::linux
