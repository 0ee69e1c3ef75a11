#pragma once
// The local transport between the app side and the helper: a Unix-domain stream
// socket carrying one request and one reply per connection, each one JSON object on
// one line.

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
// Largest request the helper reads: a "usage" request for 5,000 pids is under 64 KiB,
// so 1 MiB leaves room for any request of its command table.
inline constexpr size_t maxRequestBytes = 1'048'576;
// Largest reply the app side reads from the helper: the "usage" reply for 5,000
// processes is under 1 MiB.
inline constexpr size_t maxReplyBytes = 4'194'304;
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
std::optional<std::string> readLine(int fd, size_t maxBytes = maxMessageBytes);

// One client exchange: connects to `path`, sends `object` as one line of compact JSON,
// and returns the reply object. `timeout` (seconds) applies to each send and each
// receive. Nothing on any failure (a reply longer than `maxReply` or nested deeper
// than the JSON depth limit included); never throws.
std::optional<nlohmann::json> request(const std::string& path, const nlohmann::json& object,
                                      double timeout, size_t maxReply = maxMessageBytes);

// Process id of the peer of a connected Unix socket; 0 when it cannot be obtained.
int32_t peerPid(int fd);

// Device and inode of a file: what names an executable, whatever path leads to it.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};
// The identity of the file at `path` (symbolic links followed); nothing when absent.
std::optional<FileId> fileId(const std::string& path);

// The process at the other end of a connected socket, pinned when the connection is
// accepted: the kernel's pidfd of the connecting process where it has one, else the
// pid with the process's start time. A pid alone could name another process by the
// time it is looked at (the peer exits and its number is reused).
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The credentials the socket layer recorded at connect, and the pin.
    static Peer of(int socket);
    // A pin by pid and start time only, as on a kernel without pidfds.
    static Peer byStartTime(int32_t pid, uint32_t uid, uint32_t gid, uint64_t startTime);

    int32_t pid() const { return pid_; }
    uint32_t uid() const { return uid_; }
    uint32_t gid() const { return gid_; }
    bool pinnedByPidfd() const { return pidfd_ >= 0; }

    // Whether the pinned process is alive and is still the one that connected.
    bool sameProcess() const;
    // The pinned process's executable, read through the kernel's link to the running
    // image, and its supplementary groups. Nothing when unreadable; callers confirm
    // with sameProcess() afterwards that the answer belongs to the peer.
    std::optional<FileId> executable() const;
    std::optional<std::vector<uint32_t>> groups() const;

    // What the owner's admission check decided about this peer, handed to its handler.
    int clearance = 0;

private:
    int32_t pid_ = 0;
    uint32_t uid_ = static_cast<uint32_t>(-1);
    uint32_t gid_ = static_cast<uint32_t>(-1);
    int pidfd_ = -1;
    uint64_t startTime_ = 0;  // clock ticks after boot, from /proc/PID/stat
};

// Start time of process `pid` in clock ticks after boot; nothing when it is gone.
std::optional<uint64_t> processStartTime(int32_t pid);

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
// Request lines are read by one event thread that never blocks on a client, so a
// connection holds a worker only once its request is complete: idle or slow clients
// cannot keep the workers from the requests that have arrived.
//
// Created through `create` because the accept thread holds the server weakly.
class SocketServer : public std::enable_shared_from_this<SocketServer> {
public:
    using Reply = std::function<void(const nlohmann::json& reply)>;
    using Handler = std::function<void(const nlohmann::json& request, int32_t pid, Reply reply)>;
    using PeerHandler =
        std::function<void(const nlohmann::json& request, const IPC::Peer& peer, Reply reply)>;
    // Called when a connection is accepted, before anything is read from it: a reply
    // refuses the peer (it is sent at once and the request is never read), nothing
    // admits it. May set the peer's clearance for the handler.
    using Admit = std::function<std::optional<nlohmann::json>(IPC::Peer& peer)>;

    // What one client may hold. Zero means no limit.
    struct Limits {
        size_t maxRequestBytes = IPC::maxMessageBytes;  // without the line feed
        double requestTimeout = 0;     // seconds from accept until the request line is complete
        size_t connectionsPerUid = 0;  // root is held only to the total
        size_t connections = 0;
        size_t unfinishedBytes = 0;  // held by all requests still arriving, together
        double replyTimeout = 10;    // seconds a reply may wait for a client that does not read
    };
    struct Options {
        PeerHandler handler;
        Admit admit;
        Limits limits;
    };

    static std::shared_ptr<SocketServer> create(std::string path, Handler handler);
    static std::shared_ptr<SocketServer> create(std::string path, Options options);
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
    // Waits until the requests already taken in have been answered, at most `limit`;
    // false when some are still being handled then.
    bool drain(std::chrono::milliseconds limit);

    struct Reactor;
    struct Connection;

private:
    SocketServer(std::string path, Options options);
    void serve(std::shared_ptr<Connection> connection, std::string line);
    // Closes the listening descriptor, if one is open, and wakes the event thread to see it.
    void closeListener();
    static void eventLoop(std::shared_ptr<Reactor> reactor, std::weak_ptr<SocketServer> server);

    const std::string path_;
    std::atomic<int> fd_{-1};
    Options options_;
    std::shared_ptr<ipc_detail::WorkQueue> queue_;
    std::shared_ptr<Reactor> reactor_;
    uint16_t mode_ = 0600;
};

}  // namespace velko
