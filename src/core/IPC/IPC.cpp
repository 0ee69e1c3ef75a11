#include "velko/IPC.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "IPC/Socket.hpp"
#include "velko/Json.hpp"

namespace velko {

namespace ipc_detail {

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    // An empty path would name the abstract namespace on Linux, not a file.
    if (path.empty()) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof(address.sun_path) > IPC::maxPathBytes);
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), IPC::maxPathBytes));
    return address;
}

void sendOnce(int fd, std::string_view bytes, bool* complete) {
    ssize_t sent;
    do {
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (complete) *complete = sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

}  // namespace ipc_detail

namespace IPC {

std::string appSocket() { return paths::userDataDirectory() + "/app.sock"; }

std::optional<timeval> timeoutValue(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double whole = std::trunc(seconds);
    if (whole > static_cast<double>(std::numeric_limits<time_t>::max() / 2)) return std::nullopt;
    timeval value{};
    value.tv_sec = static_cast<time_t>(whole);
    value.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1'000'000.0);
    return value;
}

std::optional<std::string> readLine(int fd, size_t maxBytes) {
    std::string accumulator;
    std::string buffer(receiveBufferBytes, '\0');
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // End of stream, a failed read or a time-out: what arrived is the message.
            if (accumulator.empty()) return std::nullopt;
            return accumulator;
        }
        const size_t searchFrom = accumulator.size();
        accumulator.append(buffer.data(), static_cast<size_t>(got));
        // Only the new bytes can hold the first line feed.
        const size_t feed = accumulator.find('\n', searchFrom);
        if (feed != std::string::npos) {
            accumulator.resize(feed);
            return accumulator;
        }
        if (accumulator.size() > maxBytes) return std::nullopt;
    }
}

int32_t peerPid(int fd) { return ipc_detail::peerProcess(fd); }

std::optional<nlohmann::json> request(const std::string& path, const nlohmann::json& object,
                                      double timeout, size_t maxReply) {
    try {
        const auto limit = timeoutValue(timeout);
        if (!limit) return std::nullopt;
        ipc_detail::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) return std::nullopt;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &*limit, sizeof(*limit));
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &*limit, sizeof(*limit));
        // Broken pipes: every send passes MSG_NOSIGNAL.

        if (path.size() > maxPathBytes) return std::nullopt;
        const auto address = ipc_detail::socketAddress(path);
        if (!address) return std::nullopt;
        int rc;
        do {
            rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address),
                           sizeof(*address));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return std::nullopt;

        std::string line = object.dump();
        line.push_back('\n');
        bool complete = false;
        ipc_detail::sendOnce(socket.get(), line, &complete);
        if (!complete) return std::nullopt;

        const auto reply = readLine(socket.get(), maxReply);
        if (!reply) return std::nullopt;
        auto parsed = json::parseBounded(*reply);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        return parsed;
    } catch (...) {
        // Serialisation of an object holding invalid UTF-8, or memory exhaustion.
        return std::nullopt;
    }
}

std::string boundPath(const std::string& path) {
    return path.substr(0, std::min(path.size(), maxPathBytes));
}

}  // namespace IPC
}  // namespace velko
