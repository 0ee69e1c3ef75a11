#include "platform/linux/LinuxSockDiag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velko::platform::linux {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One dump of one address family; false when the kernel refused or the reply broke off.
bool dump(int fd, uint8_t family, uint32_t states, std::unordered_map<uint64_t, SocketInfo>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = family;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

    alignas(nlmsghdr) static thread_local char buffer[64 << 10];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != family) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (msg->idiag_inode == 0) continue;
            SocketInfo info;
            info.tcp = true;
            info.ipv4 = msg->idiag_family == AF_INET;
            info.localPort = ntohs(msg->id.idiag_sport);
            info.state = msg->idiag_state == TCP_ESTABLISHED ? TcpState::established
                         : msg->idiag_state == TCP_LISTEN    ? TcpState::listening
                                                             : TcpState::other;
            char text[INET6_ADDRSTRLEN] = {};
            if (!inet_ntop(msg->idiag_family, msg->id.idiag_src, text, sizeof text)) continue;
            info.localAddress = text;
            info.inode = msg->idiag_inode;
            out.emplace(info.inode, std::move(info));
        }
    }
}

}  // namespace

std::optional<std::unordered_map<uint64_t, SocketInfo>> tcpSocketsByDiag(bool listeningOnly) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    const uint32_t states = listeningOnly ? 1u << TCP_LISTEN : ~0u;
    std::unordered_map<uint64_t, SocketInfo> out;
    if (!dump(fd.get(), AF_INET, states, out) || !dump(fd.get(), AF_INET6, states, out)) return std::nullopt;
    return out;
}

}  // namespace velko::platform::linux
