#include "platform/linux/LinuxDescriptors.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSockDiag.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

std::optional<uint32_t> hexWord(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "0100007F:1F90" (IPv4) or 32 hex digits + ":port" (IPv6) into text and port.
bool parseEndpoint(std::string_view s, bool ipv4, std::string& address, uint16_t& port) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    auto portWord = hexWord(s.substr(colon + 1));
    if (!portWord || *portWord > 0xFFFF) return false;
    port = static_cast<uint16_t>(*portWord);
    std::string_view hex = s.substr(0, colon);
    char text[INET6_ADDRSTRLEN] = {};
    if (ipv4) {
        if (hex.size() != 8) return false;
        auto word = hexWord(hex);
        if (!word) return false;
        in_addr a{};
        std::memcpy(&a, &*word, 4);  // the kernel printed the address as a native word
        if (!inet_ntop(AF_INET, &a, text, sizeof text)) return false;
    } else {
        if (hex.size() != 32) return false;
        in6_addr a{};
        for (int i = 0; i < 4; ++i) {
            auto word = hexWord(hex.substr(static_cast<size_t>(i) * 8, 8));
            if (!word) return false;
            std::memcpy(reinterpret_cast<uint8_t*>(&a) + i * 4, &*word, 4);
        }
        if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return false;
    }
    address = text;
    return true;
}

std::optional<std::string> readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// A link in an open folder: the kernel looks up the last name only, not the whole path.
std::optional<std::string> readLinkAt(int folder, const char* name) {
    char buf[4096];
    ssize_t n = ::readlinkat(folder, name, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

class LinuxDescriptorScan final : public DescriptorScan {
public:
    explicit LinuxDescriptorScan(std::string proc) : proc_(std::move(proc)) {}
    ~LinuxDescriptorScan() override {
        if (procFolder_ >= 0) ::close(procFolder_);
    }
    LinuxDescriptorScan(const LinuxDescriptorScan&) = delete;
    LinuxDescriptorScan& operator=(const LinuxDescriptorScan&) = delete;

    std::optional<std::vector<Descriptor>> list(int32_t pid) override {
        links_.clear();
        std::vector<Descriptor> out;
        const bool listed = eachDescriptor(pid, [&](int folder, int32_t fd, const char* name) {
            auto target = readLinkAt(folder, name);
            if (!target) return;
            out.push_back({fd, descriptorKind(*target)});
            links_.emplace(fd, std::move(*target));
        });
        if (!listed) return std::nullopt;
        std::sort(out.begin(), out.end(),
                  [](const Descriptor& a, const Descriptor& b) { return a.fd < b.fd; });
        pid_ = pid;
        return out;
    }

    std::optional<SocketInfo> socketInfo(int32_t pid, int32_t fd) override {
        auto target = linkOf(pid, fd);
        if (!target) return std::nullopt;
        auto inode = socketInode(*target);
        if (!inode) return std::nullopt;
        loadTables(false);
        auto it = sockets_.find(*inode);
        if (it == sockets_.end()) return std::nullopt;  // not TCP, or gone
        return it->second;
    }

    std::optional<SocketInfo> listenerInfo(int32_t pid, int32_t fd) override {
        auto target = linkOf(pid, fd);
        if (!target) return std::nullopt;
        auto inode = socketInode(*target);
        if (!inode) return std::nullopt;
        loadTables(true);
        auto it = sockets_.find(*inode);
        if (it == sockets_.end() || it->second.state != TcpState::listening) return std::nullopt;
        return it->second;
    }

    std::optional<std::string> vnodePath(int32_t pid, int32_t fd) override {
        auto target = linkOf(pid, fd);
        if (!target || descriptorKind(*target) != DescriptorKind::vnode) return std::nullopt;
        std::string path = *target;
        // A file removed while open reads back with this suffix.
        static constexpr std::string_view deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return path;
    }

    // /proc/net/tcp{,6} are world-readable, unlike the descriptors of other users' processes.
    std::vector<SocketInfo> listeners() override {
        loadTables(true);
        std::vector<SocketInfo> out;
        for (const auto& [inode, info] : sockets_)
            if (info.state == TcpState::listening) out.push_back(info);
        std::sort(out.begin(), out.end(),
                  [](const SocketInfo& a, const SocketInfo& b) { return a.inode < b.inode; });
        return out;
    }

    // The size of a /proc/PID/fd directory is its number of descriptors (Linux 6.2 on;
    // 0 before), and stat of it is open to every user.
    std::optional<size_t> descriptorCount(int32_t pid) override {
        if (!openProc()) return std::nullopt;
        char relative[24];
        std::snprintf(relative, sizeof relative, "%d/fd", static_cast<int>(pid));
        struct stat st {};
        if (::fstatat(procFolder_, relative, &st, 0) != 0 || st.st_size <= 0) return std::nullopt;
        return static_cast<size_t>(st.st_size);
    }

    // Only the links are read: no socket table is needed for the identities.
    std::optional<std::vector<uint64_t>> socketInodes(int32_t pid) override {
        std::vector<std::pair<int32_t, uint64_t>> found;
        // This process's own descriptors (thousands, with the process table's kept
        // files) are asked of directly: a status of a descriptor costs a fraction of
        // reading its link back through /proc.
        const bool own = proc_ == "/proc" && pid == ::getpid();
        const bool listed = eachDescriptor(pid, [&](int folder, int32_t fd, const char* name) {
            if (own) {
                struct stat st {};
                if (fd != folder && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
                    found.emplace_back(fd, static_cast<uint64_t>(st.st_ino));
                return;
            }
            char buf[64];
            ssize_t n = ::readlinkat(folder, name, buf, sizeof buf);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
                return;  // gone, or a long path: not a socket
            if (auto inode = socketInode(std::string_view(buf, static_cast<size_t>(n))))
                found.emplace_back(fd, *inode);
        });
        if (!listed) return std::nullopt;
        std::sort(found.begin(), found.end());
        std::vector<uint64_t> out;
        out.reserve(found.size());
        for (const auto& [fd, inode] : found) out.push_back(inode);
        return out;
    }

private:
    bool openProc() {
        if (procFolder_ == -2)
            procFolder_ = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return procFolder_ >= 0;
    }

    // Calls `each(folder, fd, name)` for every descriptor of the process. A scan lists
    // thousands of folders: each is opened relative to /proc, kept open, and read with
    // getdents64 (no stat of it, no buffer allocated per folder). False when the folder
    // cannot be opened (the process is gone, or this user may not look).
    template <typename Each>
    bool eachDescriptor(int32_t pid, Each&& each) {
        if (!openProc()) return false;
        char relative[24];
        std::snprintf(relative, sizeof relative, "%d/fd", static_cast<int>(pid));
        const int folder = ::openat(procFolder_, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        alignas(dirent64) char entries[16384];
        for (;;) {
            const ssize_t n = ::getdents64(folder, entries, sizeof entries);
            if (n <= 0) break;  // the end, or the process is gone
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(entries + at);
                at += e->d_reclen;
                int32_t fd = 0;
                const char* name = e->d_name;
                auto [p, ec] = std::from_chars(name, name + std::strlen(name), fd);
                if (ec != std::errc() || *p != '\0') continue;
                each(folder, fd, name);
            }
        }
        ::close(folder);
        return true;
    }

    std::optional<std::string> linkOf(int32_t pid, int32_t fd) {
        if (pid == pid_) {
            auto it = links_.find(fd);
            if (it != links_.end()) return it->second;
        }
        return readLink(proc_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    }

    // The TCP tables are read once per scan, on the first socket asked about: the
    // listeners alone while only they are asked for. The machine's own tables come from
    // the kernel's socket diagnostics, which filter by state; a recorded tree's, or where
    // those are unavailable, from /proc/net.
    void loadTables(bool listenersOnly) {
        if (tablesLoaded_ || (listenersOnly && listenersLoaded_)) return;
        if (proc_ == "/proc") {
            if (auto found = tcpSocketsByDiag(listenersOnly)) {
                sockets_ = std::move(*found);
                listenersLoaded_ = true;
                tablesLoaded_ = !listenersOnly;
                return;
            }
        }
        listenersLoaded_ = tablesLoaded_ = true;
        sockets_ = parseTcpTable(readFile(proc_ + "/net/tcp"), true);
        for (auto& [inode, info] : parseTcpTable(readFile(proc_ + "/net/tcp6"), false))
            sockets_.emplace(inode, std::move(info));
    }

    std::string proc_;
    int procFolder_ = -2;  // not opened yet; -1 when it cannot be
    int32_t pid_ = -1;
    std::unordered_map<int32_t, std::string> links_;
    bool tablesLoaded_ = false;     // every state
    bool listenersLoaded_ = false;  // the listeners at least
    std::unordered_map<uint64_t, SocketInfo> sockets_;
};

class LinuxDescriptors final : public Descriptors {
public:
    explicit LinuxDescriptors(HostPaths paths) : paths_(std::move(paths)) {}
    std::unique_ptr<DescriptorScan> beginScan() override {
        return std::make_unique<LinuxDescriptorScan>(paths_.proc);
    }

private:
    HostPaths paths_;
};

}  // namespace

DescriptorKind descriptorKind(std::string_view target) {
    if (target.rfind("socket:[", 0) == 0) return DescriptorKind::socket;
    if (!target.empty() && target.front() == '/') return DescriptorKind::vnode;
    return DescriptorKind::other;
}

std::optional<uint64_t> socketInode(std::string_view target) {
    if (target.rfind("socket:[", 0) != 0 || target.back() != ']') return std::nullopt;
    std::string_view digits = target.substr(8, target.size() - 9);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::unordered_map<uint64_t, SocketInfo> parseTcpTable(std::string_view text, bool ipv4) {
    std::unordered_map<uint64_t, SocketInfo> out;
    bool header = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (header) {  // "sl local_address rem_address st ..."
            header = false;
            continue;
        }
        auto f = words(line);
        if (f.size() < 10) continue;
        SocketInfo info;
        info.tcp = true;
        info.ipv4 = ipv4;
        if (!parseEndpoint(f[1], ipv4, info.localAddress, info.localPort)) continue;
        auto state = hexWord(f[3]);
        if (!state) continue;
        // Kernel TCP states: 01 ESTABLISHED, 0A LISTEN.
        info.state = *state == 0x01   ? TcpState::established
                     : *state == 0x0A ? TcpState::listening
                                      : TcpState::other;
        uint64_t inode = 0;
        auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
        if (ec != std::errc() || inode == 0) continue;
        info.inode = inode;
        out.emplace(inode, std::move(info));
    }
    return out;
}

std::shared_ptr<Descriptors> makeDescriptors(const HostPaths& paths) {
    return std::make_shared<LinuxDescriptors>(paths);
}

}  // namespace velko::platform::linux
