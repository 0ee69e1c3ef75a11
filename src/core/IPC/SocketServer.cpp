#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "IPC/Socket.hpp"
#include "IPC/WorkQueue.hpp"
#include "velko/IPC.hpp"

namespace velko {

namespace {

// As wide as the system's shared pool for a concurrent queue; more connections wait.
constexpr size_t maxWorkers = 64;
constexpr int backlog = 32;

// One accepted connection. The reply closes it; a handler that drops its reply
// function without calling it still gets the connection closed.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}

    void reply(const nlohmann::json& object) {
        std::lock_guard guard(lock_);
        if (!fd_) return;
        std::string line;
        try {
            line = object.dump();
        } catch (...) {
            line = "{}";
        }
        line.push_back('\n');
        ipc_detail::sendOnce(fd_.get(), line);
        fd_.reset();
    }

private:
    std::mutex lock_;
    ipc_detail::Descriptor fd_;
};

}  // namespace

std::shared_ptr<SocketServer> SocketServer::create(std::string path, Handler handler) {
    return std::shared_ptr<SocketServer>(new SocketServer(std::move(path), std::move(handler)));
}

SocketServer::SocketServer(std::string path, Handler handler)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      queue_(std::make_shared<ipc_detail::WorkQueue>(queueLabel, maxWorkers)) {}

SocketServer::~SocketServer() {
    // The socket file is left in place, as the owner decides when it goes; the
    // listening socket itself does not outlive its server.
    const int listener = fd_.exchange(-1);
    if (listener >= 0) {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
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

    const auto address = ipc_detail::socketAddress(path_);
    if (!address) return fail();
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return fail();
    ::chmod(address->sun_path, mode_);
    if (::listen(listener, backlog) != 0) return fail();

    // The accept thread works on its own descriptor of the same socket, so closing
    // `fd` in stop() can never leave it accepting on a reused descriptor number.
    const int own = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail();
    try {
        std::thread(acceptLoop, own, weak_from_this()).detach();
    } catch (...) {
        ::close(own);
        return fail();
    }
    return true;
}

void SocketServer::stop() {
    const int listener = fd_.exchange(-1);
    if (listener >= 0) {
        // Shutting the socket down wakes the accept thread; closing alone would not.
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
    }
    ::unlink(path_.c_str());
    ::unlink(IPC::boundPath(path_).c_str());
}

void SocketServer::acceptLoop(int listener, std::weak_ptr<SocketServer> server) {
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            // Running out of descriptors or memory, or a client that gave up while
            // queued, is passing: wait a moment and go on serving.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
                errno == ECONNABORTED || errno == EPROTO) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            break;  // the listening socket was shut down
        }
        auto owner = server.lock();
        if (!owner) {
            ::close(connection);
            continue;
        }
        owner->queue_->async([owner, connection] { owner->serve(connection); });
    }
    ::close(listener);
}

void SocketServer::serve(int fd) {
    auto connection = std::make_shared<Connection>(fd);
    // Broken pipes: the reply is sent with MSG_NOSIGNAL.
    const int32_t pid = IPC::peerPid(fd);
    const auto line = IPC::readLine(fd);
    if (!line) return;
    auto request = nlohmann::json::parse(*line, nullptr, false);
    if (!request.is_object()) return;
    if (!handler_) return;
    try {
        handler_(request, pid,
                 [connection](const nlohmann::json& reply) { connection->reply(reply); });
    } catch (...) {
        // A failing handler drops the request like a malformed one.
    }
}

}  // namespace velko
