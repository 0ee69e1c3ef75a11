#pragma once
// The local transport between the app side and the helper: a Unix-domain stream
// socket carrying one request and one reply per connection, each one JSON object on
// one line.

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velko/Paths.hpp"

namespace velko {

namespace IPC {

// Path of the helper's listening socket.
inline constexpr const char* helperSocket = paths::helperSocket;
// The helper's service label.
inline constexpr const char* helperLabel = "com.velko.helper";
// Where the helper executable is installed.
inline constexpr const char* helperInstallPath = paths::helperInstallPath;
// The application's shared preferences domain.
inline constexpr const char* appDefaultsSuite = "com.velko.app";

// Largest message accepted without its line feed (64 MiB).
inline constexpr size_t maxMessageBytes = 67'108'864;
// Size of each receive.
inline constexpr size_t receiveBufferBytes = 65'536;
// Longest socket path, in UTF-8 bytes; the address holds it plus a terminating NUL.
inline constexpr size_t maxPathBytes = 103;

// The application's own socket, "app.sock" in the user's data folder (looked up on
// each call, so a changed environment is followed).
std::string appSocket();

// Reads one message: the bytes before the first line feed, or whatever arrived before
// end of stream, a failed read or a time-out. Nothing when no byte arrived or when
// more than `maxMessageBytes` accumulated without a line feed.
std::optional<std::string> readLine(int fd);

// One client exchange: connects to `path`, sends `object` as one line of compact JSON,
// and returns the reply object. `timeout` (seconds) applies to each send and each
// receive. Nothing on any failure; never throws.
std::optional<nlohmann::json> request(const std::string& path, const nlohmann::json& object,
                                      double timeout);

// Process id of the peer of a connected Unix socket; 0 when it cannot be obtained.
int32_t peerPid(int fd);

// A time-out in seconds as the socket option's whole seconds and microseconds
// (2.5 → 2 s + 500,000 µs). Nothing when it is not finite, negative or too large.
std::optional<timeval> timeoutValue(double seconds);

// The file a server on `path` actually binds: the first `maxPathBytes` bytes of it.
std::string boundPath(const std::string& path);

}  // namespace IPC

namespace ipc_detail {
class WorkQueue;
}

// One listening Unix socket. Each connection is served on a worker of the concurrent
// queue "velko.socket": the request line is read and parsed, and the handler is called
// with the request object, the peer's pid and a reply function that writes the reply
// line and closes the connection. Malformed requests are dropped without a reply.
//
// Created through `create` because the accept thread holds the server weakly.
class SocketServer : public std::enable_shared_from_this<SocketServer> {
public:
    using Reply = std::function<void(const nlohmann::json& reply)>;
    using Handler = std::function<void(const nlohmann::json& request, int32_t pid, Reply reply)>;

    static std::shared_ptr<SocketServer> create(std::string path, Handler handler);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    const std::string& path() const { return path_; }
    // The listening descriptor, −1 while not listening.
    int fd() const { return fd_.load(); }
    // Permission bits given to the socket file after binding (default 0600).
    uint16_t mode() const { return mode_; }
    void setMode(uint16_t mode) { mode_ = mode; }
    // Label of the queue the connections are served on.
    static constexpr const char* queueLabel = "velko.socket";

    // Removes a stale socket file, binds, listens and starts the accept thread.
    // False on any failure (and on a server that is already listening).
    bool start();
    // Closes the listening descriptor if one is open and removes the socket file
    // (always, even when nothing was open).
    void stop();

private:
    SocketServer(std::string path, Handler handler);
    void serve(int connection);
    static void acceptLoop(int listener, std::weak_ptr<SocketServer> server);

    const std::string path_;
    std::atomic<int> fd_{-1};
    Handler handler_;
    std::shared_ptr<ipc_detail::WorkQueue> queue_;
    uint16_t mode_ = 0600;
};

}  // namespace velko
