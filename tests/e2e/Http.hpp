#pragma once
// A small HTTP/1.1 client over raw loopback sockets for end-to-end tests: whole
// requests, and the broken ones a well-behaved client library would refuse to send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "e2e/Process.hpp"

namespace velko::e2e {

// A port that was free a moment ago on 127.0.0.1.
inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A connected socket to 127.0.0.1:port, from `source` (another loopback address) when given; -1 on
// failure.
inline int connectTo(int port, const char* source = nullptr) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

inline bool sendAll(int s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Everything the peer sends until it closes or `limit` passes; with `whole` set, also
// stops once one complete reply (head and Content-Length body) has arrived.
inline std::string readAll(int s, std::chrono::milliseconds limit = std::chrono::seconds(10),
                           bool whole = true) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        const size_t head = out.find("\r\n\r\n");
        if (!whole || head == std::string::npos) continue;
        std::string lower = out.substr(0, head);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = lower.find("\r\ncontent-length:");
        if (cl == std::string::npos) continue;
        if (out.size() >= head + 4 + std::stoul(lower.substr(cl + 17))) break;
    }
    return out;
}

struct Reply {
    int status = 0;                              // 0 when no status line came back
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

inline Reply parseReply(const std::string& raw) {
    Reply r;
    if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return r;
    r.status = std::stoi(raw.substr(9, 3));
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return r;
    size_t at = raw.find("\r\n") + 2;
    while (at < headEnd) {
        const size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = eol + 2;
    }
    r.body = raw.substr(headEnd + 4);
    return r;
}

// One GET with "Connection: close"; `extra` are whole header lines ending in CRLF.
inline Reply get(int port, const std::string& target, const std::string& extra = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int s = connectTo(port);
    if (s < 0) return {};
    sendAll(s, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
                   "\r\n");
    Reply r = parseReply(readAll(s, limit));
    ::close(s);
    return r;
}

// Percent-encodes a query value.
inline std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace velko::e2e
