/*
 * Runs each accepted connection on a pool thread until its socket is closed.
 * `process_and_close_socket` takes a slot from the limiter, then loops: wait for data, renew the
 * stream's budget and deadline with `startRequest`, and let the library's `process_request` read
 * and answer through `GuardedStream`. When the loop ends, the slot goes back and the socket is
 * closed. Connections share the limiter, while a stream belongs to one connection.
 */
#include "ServeHttp.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "PeerAddress.hpp"

namespace velko::cli {
namespace {

using Clock = std::chrono::steady_clock;

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
    PeerAddress peer = peerAddress(ss);
    ip = std::move(peer.ip);
    port = peer.port;
}

// Waits up to `limit` for the socket to become ready; false on time-out or error.
bool ready(int sock, short events, std::chrono::milliseconds limit) {
    pollfd p{sock, events, 0};
    for (;;) {
        // A deadline already passed gives a negative limit, which poll would take as no time-out
        // at all; 0 makes it look once and return.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, limit.count())));
        if (n < 0 && errno == EINTR) continue;
        // poll reports POLLHUP and POLLERR unasked; counting them as ready lets the recv or send
        // that follows return the real result.
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// One connection's stream: reads stop at the request's byte budget and deadline.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(int sock, const ConnectionRules& rules) : sock_(sock), rules_(rules) {}

    void startRequest() {
        deadline_ = Clock::now() + rules_.requestTime;
        budget_ = rules_.requestBytes;
    }

    bool is_readable() const override { return ready(sock_, POLLIN, left()); }
    bool is_writable() const override { return ready(sock_, POLLOUT, rules_.requestTime); }

    ssize_t read(char* ptr, size_t size) override {
        // The budget starts at 0, so reads fail until `startRequest` has run. With 100 bytes left,
        // a 4096-byte read is cut to 100, and once those have arrived the next read returns -1.
        if (budget_ == 0) return -1;
        if (size > budget_) size = budget_;
        if (!ready(sock_, POLLIN, left())) return -1;
        ssize_t n;
        do {
            n = ::recv(sock_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) budget_ -= static_cast<size_t>(n);
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        // Writing is not held to the request's deadline: each call gets the full `requestTime`
        // afresh.
        if (!ready(sock_, POLLOUT, rules_.requestTime)) return -1;
        ssize_t n;
        do {
            // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
            // default ends the process.
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            addressOf(ss, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            addressOf(ss, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    std::chrono::milliseconds left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    }

    int sock_;
    // A reference, so the rules must outlive the stream; the server passes its own member.
    const ConnectionRules& rules_;
    Clock::time_point deadline_ = Clock::now();
    size_t budget_ = 0;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionRules rules)
    : rules_(rules), limiter_(rules.perAddress, rules.total) {
    const size_t workers = rules_.workers;
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

void GuardedServer::widenBacklog(int depth) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, depth);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    std::string ip;
    int port = 0;
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            addressOf(ss, ip, port);
    }
    // A refused connection holds no slot, so this path must return without `release`. MSG_DONTWAIT
    // keeps a full send buffer from blocking the worker.
    if (!limiter_.acquire(ip)) {
        static constexpr char busy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
            "close\r\nRetry-After: 5\r\n\r\n";
        (void)::send(sock, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }
    GuardedStream stream(sock, rules_);
    auto wait = rules_.firstByte;
    for (size_t served = 0; served < rules_.requestsPerConnection; ++served) {
        // Wait for the next request in short steps, so that a stop is noticed.
        bool readable = false;
        for (auto left = wait; left.count() > 0 && is_running();
             left -= std::chrono::milliseconds(100)) {
            if (ready(sock, POLLIN, std::min(left, std::chrono::milliseconds(100)))) {
                readable = true;
                break;
            }
        }
        if (!readable || !is_running()) break;
        stream.startRequest();
        bool closed = false;
        // With 100 requests allowed, `served` is 99 on the last one, and the library is told to
        // close after answering it.
        const bool last = served + 1 == rules_.requestsPerConnection;
        if (!process_request(stream, last, closed, nullptr) || closed) break;
        wait = rules_.keepAlive;
    }
    limiter_.release(ip);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

}  // namespace velko::cli
