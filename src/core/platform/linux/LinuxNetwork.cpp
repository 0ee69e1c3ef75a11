/*
 * Answers questions about network interfaces from the kernel's text files, and about addresses and
 * TCP sockets from system calls. The interface methods read a whole file under the proc or sys
 * root in HostPaths and pass it to the two parsers, which take plain text and touch no files.
 * Nothing is kept between calls, so each answer reflects the moment of asking. Malformed lines are
 * skipped, and an unreadable source gives an empty or absent result.
 */
#include "platform/linux/LinuxNetwork.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSockDiag.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

// Follows links, so a dangling link counts as absent, as does any other failure of stat.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The whole text must be one number: empty text, leftover characters or a value too large for T
// give nothing. from_chars accepts no "0x" prefix, so callers strip it first.
template <typename T>
std::optional<T> numberInBase(std::string_view s, int base) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

class LinuxNetwork final : public Network {
public:
    explicit LinuxNetwork(HostPaths paths) : paths_(std::move(paths)) {}

    // Counters from /proc/net/dev; flags from /sys/class/net/NAME/flags (IFF_LOOPBACK is 8 here
    // too).
    std::vector<InterfaceCounters> interfaceList() override {
        auto list = parseNetDev(readFile(paths_.proc + "/net/dev"));
        for (auto& i : list) {
            std::string flags = readFile(paths_.sys + "/class/net/" + i.name + "/flags");
            // The trailing newline has to go, since numberInBase refuses leftovers: "0x1003\n"
            // becomes "1003", read as 4099.
            while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' '))
                flags.pop_back();
            if (flags.starts_with("0x")) flags.erase(0, 2);
            // When the flags can't be read, "lo" is still marked as loopback by its name.
            i.flags = numberInBase<uint32_t>(flags, 16).value_or(i.name == "lo" ? loopbackFlag : 0);
        }
        return list;
    }

    // The primary interface is the one carrying the default route.
    std::optional<std::string> primaryInterface() override {
        return parseDefaultRoute(readFile(paths_.proc + "/net/route"));
    }

    // Linux has no localized interface names: wireless devices show as "Wi-Fi",
    // physical Ethernet devices as "Ethernet", the rest by their kernel name.
    std::vector<InterfaceName> interfaces() override {
        std::vector<InterfaceName> out;
        for (const auto& i : parseNetDev(readFile(paths_.proc + "/net/dev"))) {
            std::string base = paths_.sys + "/class/net/" + i.name;
            InterfaceName n{i.name, std::nullopt};
            // Wireless is tested first because such devices also have a "device" entry and usually
            // report type 1, so they would otherwise pass as Ethernet.
            if (exists(base + "/wireless") || exists(base + "/phy80211")) {
                n.displayName = "Wi-Fi";
            } else if (exists(base + "/device") && readFile(base + "/type") == "1\n") {
                n.displayName = "Ethernet";
            }
            out.push_back(std::move(n));
        }
        return out;
    }

    // One entry per address, so an interface can appear several times. Families other than IPv4
    // and IPv6 stay in the list with an empty numeric text.
    std::vector<InterfaceAddress> addresses() override {
        std::vector<InterfaceAddress> out;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return out;
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // getifaddrs leaves ifa_addr null for an interface without an address.
            if (!a->ifa_addr || !a->ifa_name) continue;
            InterfaceAddress entry{a->ifa_name, a->ifa_addr->sa_family, {}};
            if (entry.family == AF_INET || entry.family == AF_INET6) {
                char host[1025] = {};
                socklen_t len =
                    entry.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                // NI_NUMERICHOST keeps this to formatting, with no name lookup that could block.
                // On failure the entry is still added, without its text.
                if (::getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0,
                                  NI_NUMERICHOST) == 0)
                    entry.numeric = host;
            }
            out.push_back(std::move(entry));
        }
        ::freeifaddrs(list);
        return out;
    }

    // netlink sock_diag with the kernel's tcp_info: bytes acknowledged by the peer are
    // the bytes sent, bytes received as counted by TCP; open to every user. A recorded
    // tree's processes hold none of this kernel's sockets.
    std::optional<TcpSocketTable> tcpSockets(bool endpoints) override {
        if (paths_.proc != "/proc") return std::nullopt;
        return dumpTcpSockets(endpoints);
    }

private:
    HostPaths paths_;
};

}  // namespace

// Splits at the colon before splitting into words, because a counter may follow it without a
// space. "eth0:1000 5 0 0 0 0 0 0 2000" gives 1000 received (field 0) and 2000 sent (field 8),
// hence the minimum of nine fields.
std::vector<InterfaceCounters> parseNetDev(std::string_view text) {
    std::vector<InterfaceCounters> out;
    for (std::string_view line : lines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the two header lines
        auto nameWords = words(line.substr(0, colon));
        if (nameWords.size() != 1) continue;
        auto f = words(line.substr(colon + 1));
        if (f.size() < 9) continue;
        auto rx = number<uint64_t>(f[0]);
        auto tx = number<uint64_t>(f[8]);
        if (!rx || !tx) continue;
        out.push_back({std::string(nameWords[0]), 0, *rx, *tx});
    }
    return out;
}

// Flags (field 3) are hexadecimal, while the metric (field 6) is decimal. With wlan0 at metric 600
// and eth0 at 100, the answer is eth0.
std::optional<std::string> parseDefaultRoute(std::string_view text) {
    std::optional<std::string> best;
    uint32_t bestMetric = 0;
    bool header = true;
    for (std::string_view line : lines(text)) {
        if (header) {
            header = false;
            continue;
        }
        auto f = words(line);
        if (f.size() < 8) continue;
        auto flags = numberInBase<uint32_t>(f[3], 16);
        auto metric = number<uint32_t>(f[6]);
        // RTF_UP (1); destination and mask 0 make it a default route.
        if (f[1] != "00000000" || f[7] != "00000000" || !flags || !(*flags & 1) || !metric)
            continue;
        // bestMetric means nothing until best is set. The strict comparison keeps the earlier line
        // when metrics are equal.
        if (!best || *metric < bestMetric) {
            best = std::string(f[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

std::shared_ptr<Network> makeNetwork(const HostPaths& paths) {
    return std::make_shared<LinuxNetwork>(paths);
}

}  // namespace velko::platform::linux
