#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "IPC/Socket.hpp"
#include "IPC/WorkQueue.hpp"
#include "velko/IPC.hpp"
#include "velko/Json.hpp"

namespace velko {

namespace {

// As wide as the system's shared pool for a concurrent queue; more requests wait.
constexpr size_t maxWorkers = 64;
constexpr int backlog = 32;
// A refused peer's bytes are thrown away unread for at most this long when the
// server sets no request time-out.
constexpr double refusedLinger = 5;

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Open connections per peer uid and in total; shared by the event thread and the
// workers that close connections.
struct ConnectionCount {
    std::mutex lock;
    std::map<uint32_t, size_t> perUid;
    size_t total = 0;

    bool take(uint32_t uid, const SocketServer::Limits& limits) {
        std::lock_guard guard(lock);
        if (limits.connections && total >= limits.connections) return false;
        auto& mine = perUid[uid];
        // Root could stop the server anyway; its own tools are not held to one user's share.
        if (limits.connectionsPerUid && uid != 0 && mine >= limits.connectionsPerUid) {
            if (mine == 0) perUid.erase(uid);
            return false;
        }
        ++mine;
        ++total;
        return true;
    }
    void give(uint32_t uid) {
        std::lock_guard guard(lock);
        --total;
        const auto it = perUid.find(uid);
        if (it != perUid.end() && --it->second == 0) perUid.erase(it);
    }
};

// One accepted connection. The reply closes it; a handler that drops its reply
// function without calling it still gets the connection closed.
struct SocketServer::Connection {
    Connection(int fd, IPC::Peer peer, std::shared_ptr<ConnectionCount> count)
        : fd(fd), peer(std::move(peer)), count(std::move(count)), uid(this->peer.uid()) {}
    ~Connection() { count->give(uid); }

    void reply(const nlohmann::json& object) {
        std::lock_guard guard(lock);
        if (!fd) return;
        std::string line;
        try {
            line = object.dump();
        } catch (...) {
            line = "{}";
        }
        line.push_back('\n');
        ipc_detail::sendOnce(fd.get(), line);
        fd.reset();
    }

    std::mutex lock;
    ipc_detail::Descriptor fd;
    IPC::Peer peer;
    std::shared_ptr<ConnectionCount> count;
    uint32_t uid;
};

// The event thread's state: the listening socket, a wake-up for stop(), and the
// connections whose request line is still arriving.
struct SocketServer::Reactor {
    struct Pending {
        std::shared_ptr<Connection> connection;
        std::string buffer;
        Clock::time_point deadline;
        bool refused = false;  // answered already; its bytes are discarded
    };

    int listener = -1;
    int wake = -1;
    int epoll = -1;
    int spare = -1;  // given up to accept (and close) a connection when descriptors run out
    Limits limits;
    Admit admit;
    std::shared_ptr<ConnectionCount> count = std::make_shared<ConnectionCount>();

    std::unordered_map<uint64_t, Pending> pending;
    std::deque<std::pair<Clock::time_point, uint64_t>> deadlines;  // in accept order
    uint64_t nextId = 2;  // 0 is the listener, 1 the wake-up
    size_t unfinished = 0;

    ~Reactor() {
        for (int fd : {listener, wake, epoll, spare})
            if (fd >= 0) ::close(fd);
    }

    void drop(uint64_t id) {
        const auto it = pending.find(id);
        if (it == pending.end()) return;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.connection->fd.get(), nullptr);
        unfinished -= it->second.buffer.size();
        pending.erase(it);  // closes the connection unless a worker holds it
    }

    void acceptOne(const std::weak_ptr<SocketServer>& server);
    void readFrom(uint64_t id, const std::weak_ptr<SocketServer>& server);
    void expire();
    int waitMs() const;
};

std::shared_ptr<SocketServer> SocketServer::create(std::string path, Handler handler) {
    Options options;
    if (handler)
        options.handler = [handler = std::move(handler)](const nlohmann::json& request,
                                                         const IPC::Peer& peer, Reply reply) {
            handler(request, peer.pid(), std::move(reply));
        };
    return create(std::move(path), std::move(options));
}

std::shared_ptr<SocketServer> SocketServer::create(std::string path, Options options) {
    return std::shared_ptr<SocketServer>(new SocketServer(std::move(path), std::move(options)));
}

SocketServer::SocketServer(std::string path, Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      queue_(std::make_shared<ipc_detail::WorkQueue>(queueLabel, maxWorkers)) {}

SocketServer::~SocketServer() {
    // The socket file is left in place, as the owner decides when it goes; the
    // listening socket itself does not outlive its server.
    closeListener();
}

void SocketServer::closeListener() {
    const int listener = fd_.exchange(-1);
    if (listener >= 0) {
        ::shutdown(listener, SHUT_RDWR);  // the event thread's copy stops listening too
        ::close(listener);
    }
    if (reactor_) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(reactor_->wake, &one, sizeof(one));
    }
}

bool SocketServer::start() {
    if (fd_.load() >= 0) return false;
    // A stale socket from an earlier run would block binding; for a path longer than an
    // address holds, the stale file is the cut one that was bound.
    ::unlink(path_.c_str());
    ::unlink(IPC::boundPath(path_).c_str());

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    fd_.store(listener);
    auto fail = [&] {
        ::close(listener);
        fd_.store(-1);
        return false;
    };

    // The socket is bound under a temporary name and renamed into place once it
    // listens, so a client that sees the file never finds it refusing connections.
    const std::string bound = IPC::boundPath(path_);
    const std::string staging = bound + ".new";
    const bool staged = !bound.empty() && staging.size() <= IPC::maxPathBytes;
    const auto address = ipc_detail::socketAddress(staged ? staging : path_);
    if (!address) return fail();
    if (staged) ::unlink(staging.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return fail();
    ::chmod(address->sun_path, mode_);
    if (::listen(listener, backlog) != 0 ||
        (staged && ::rename(staging.c_str(), bound.c_str()) != 0)) {
        ::unlink(address->sun_path);
        return fail();
    }

    // The event thread works on its own descriptor of the same socket, so closing
    // `fd` in stop() can never leave it accepting on a reused descriptor number.
    auto reactor = std::make_shared<Reactor>();
    reactor->limits = options_.limits;
    reactor->admit = options_.admit;
    reactor->listener = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    reactor->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reactor->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    reactor->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reactor->listener < 0 || reactor->wake < 0 || reactor->epoll < 0) return fail();
    ::fcntl(reactor->listener, F_SETFL, ::fcntl(reactor->listener, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (::epoll_ctl(reactor->epoll, EPOLL_CTL_ADD, reactor->listener, &event) != 0) return fail();
    event.data.u64 = 1;
    if (::epoll_ctl(reactor->epoll, EPOLL_CTL_ADD, reactor->wake, &event) != 0) return fail();
    try {
        std::thread(eventLoop, reactor, weak_from_this()).detach();
    } catch (...) {
        return fail();
    }
    reactor_ = std::move(reactor);
    return true;
}

void SocketServer::stop() {
    closeListener();
    reactor_.reset();
    ::unlink(path_.c_str());
    ::unlink(IPC::boundPath(path_).c_str());
}

bool SocketServer::drain(std::chrono::milliseconds limit) { return queue_->drain(limit); }

void SocketServer::Reactor::acceptOne(const std::weak_ptr<SocketServer>& server) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: take the connection with the spare one and close it at
            // once, rather than leave it queued and the listener forever readable.
            if (spare >= 0) {
                ::close(spare);
                spare = -1;
                const int dropped = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) ::close(dropped);
                spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return;  // EAGAIN, a client that gave up while queued, or a passing shortage
    }
    ipc_detail::Descriptor socket(fd);
    if (server.expired()) return;

    // The excess over the caps is closed at once, before anything is read or pinned.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return;
    if (!count->take(credentials.uid, limits)) return;
    auto connection = std::make_shared<Connection>(socket.release(), IPC::Peer::of(fd), count);

    Pending entry;
    const auto now = Clock::now();
    entry.deadline = now + seconds(limits.requestTimeout > 0 ? limits.requestTimeout : 0);
    if (admit) {
        std::optional<nlohmann::json> refusal;
        try {
            refusal = admit(connection->peer);
        } catch (...) {
            refusal = nlohmann::json{{"ok", false}};
        }
        if (refusal) {
            // Answered at once. What the peer sends is read only to be thrown away, so
            // that its own send completes and it sees the answer.
            std::string text;
            try {
                text = refusal->dump();
            } catch (...) {
                text = "{}";
            }
            text.push_back('\n');
            ipc_detail::sendOnce(fd, text);
            ::shutdown(fd, SHUT_WR);
            entry.refused = true;
            entry.deadline =
                now + seconds(limits.requestTimeout > 0 ? limits.requestTimeout : refusedLinger);
        }
    }
    const uint64_t id = nextId++;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection->fd.get(), &event) != 0) return;
    entry.connection = std::move(connection);
    if (limits.requestTimeout > 0 || entry.refused) deadlines.emplace_back(entry.deadline, id);
    pending.emplace(id, std::move(entry));
}

void SocketServer::Reactor::readFrom(uint64_t id, const std::weak_ptr<SocketServer>& server) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending& entry = it->second;
    char chunk[IPC::receiveBufferBytes];
    const ssize_t got = ::recv(entry.connection->fd.get(), chunk, sizeof(chunk), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (entry.refused) {
        if (got <= 0) drop(id);
        return;
    }

    std::optional<std::string> line;
    if (got <= 0) {
        // End of stream or a failed read: what arrived is the message.
        if (entry.buffer.empty()) return drop(id);
        line = std::move(entry.buffer);
    } else {
        const size_t n = static_cast<size_t>(got);
        const size_t searchFrom = entry.buffer.size();
        if (limits.unfinishedBytes && unfinished + n > limits.unfinishedBytes)
            return drop(id);  // requests in progress already hold all they may
        entry.buffer.append(chunk, n);
        unfinished += n;
        const size_t feed = entry.buffer.find('\n', searchFrom);
        if (feed != std::string::npos) {
            entry.buffer.resize(feed);
            line = std::move(entry.buffer);
        } else if (entry.buffer.size() > limits.maxRequestBytes) {
            return drop(id);  // too long: dropped like any malformed request
        } else {
            return;  // more to come
        }
    }
    auto connection = entry.connection;
    drop(id);
    auto owner = server.lock();
    if (!owner) return;
    // The reply is written by a worker, blocking, but not for ever.
    ::fcntl(connection->fd.get(), F_SETFL, ::fcntl(connection->fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (const auto limit = IPC::timeoutValue(limits.replyTimeout); limit && limits.replyTimeout > 0)
        ::setsockopt(connection->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &*limit, sizeof(*limit));
    owner->queue_->async([owner, connection, text = std::move(*line)]() mutable {
        owner->serve(std::move(connection), std::move(text));
    });
}

void SocketServer::Reactor::expire() {
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.front().first <= now) {
        drop(deadlines.front().second);  // gone already if it completed
        deadlines.pop_front();
    }
}

int SocketServer::Reactor::waitMs() const {
    if (deadlines.empty()) return -1;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(deadlines.front().first - Clock::now());
    return wait.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait.count(), 60'000));
}

void SocketServer::eventLoop(std::shared_ptr<Reactor> reactor, std::weak_ptr<SocketServer> server) {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(reactor->epoll, events, 64, reactor->waitMs());
        if (n < 0 && errno != EINTR) break;
        bool stopping = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == 0) {
                // Several at a time, so a burst of connections is taken in one wake-up.
                for (int k = 0; k < 16; ++k) reactor->acceptOne(server);
            } else if (id == 1) {
                stopping = true;
            } else {
                reactor->readFrom(id, server);
            }
        }
        if (stopping) break;
        reactor->expire();
    }
    // Requests still arriving are closed unanswered; those with a worker finish there.
    reactor->pending.clear();
}

void SocketServer::serve(std::shared_ptr<Connection> connection, std::string line) {
    auto request = json::parseBounded(line);
    line = std::string();
    if (!request || !request->is_object()) return;
    if (!options_.handler) return;
    try {
        options_.handler(*request, connection->peer,
                         [connection](const nlohmann::json& reply) { connection->reply(reply); });
    } catch (...) {
        // A failing handler drops the request like a malformed one.
    }
}

}  // namespace velko
