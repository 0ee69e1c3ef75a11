#pragma once
// Open descriptors of processes: the descriptor list, socket details, file paths.
// A scan is one snapshot; a backend may read shared tables (the TCP tables) once
// per scan rather than once per descriptor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

enum class DescriptorKind { socket, vnode, other };

struct Descriptor {
    int32_t fd = 0;
    DescriptorKind kind = DescriptorKind::other;
};

enum class TcpState { listening, established, other };

// What the logic needs of one socket.
struct SocketInfo {
    bool tcp = false;
    TcpState state = TcpState::other;
    uint16_t localPort = 0;    // host byte order
    bool ipv4 = false;         // else IPv6
    std::string localAddress;  // standard text form ("127.0.0.1", "::1", "0.0.0.0", "::")
    uint64_t inode = 0;        // the socket's identity across processes; 0 when unknown
};

class DescriptorScan {
public:
    virtual ~DescriptorScan() = default;
    // The process's descriptors in descriptor order; nothing when unreadable.
    virtual std::optional<std::vector<Descriptor>> list(int32_t pid) = 0;
    // Details of a socket descriptor; nothing when incomplete or gone.
    virtual std::optional<SocketInfo> socketInfo(int32_t pid, int32_t fd) = 0;
    // Details of a socket descriptor that is a listening TCP socket; nothing for any other.
    // A backend may answer it from a smaller table than `socketInfo`'s.
    virtual std::optional<SocketInfo> listenerInfo(int32_t pid, int32_t fd) {
        auto info = socketInfo(pid, fd);
        if (!info || !info->tcp || info->state != TcpState::listening) return std::nullopt;
        return info;
    }
    // Path of a file descriptor; nothing when unreadable.
    virtual std::optional<std::string> vnodePath(int32_t pid, int32_t fd) = 0;
    // Every listening TCP socket of the machine, whoever holds it, where the system shows
    // them to any user; empty where it does not.
    virtual std::vector<SocketInfo> listeners() { return {}; }
    // How many descriptors the process has open, where the system tells it without
    // listing them; nothing when it does not.
    virtual std::optional<size_t> descriptorCount(int32_t) { return std::nullopt; }
    // The identities of the process's sockets of every kind, in descriptor order;
    // nothing when its descriptors cannot be read.
    virtual std::optional<std::vector<uint64_t>> socketInodes(int32_t pid) {
        auto fds = list(pid);
        if (!fds) return std::nullopt;
        std::vector<uint64_t> out;
        for (const auto& d : *fds) {
            if (d.kind != DescriptorKind::socket) continue;
            if (auto info = socketInfo(pid, d.fd); info && info->inode != 0)
                out.push_back(info->inode);
        }
        return out;
    }
};

class Descriptors {
public:
    virtual ~Descriptors() = default;
    virtual std::unique_ptr<DescriptorScan> beginScan() = 0;
};

}  // namespace velko::platform
