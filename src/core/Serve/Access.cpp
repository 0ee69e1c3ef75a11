// Who may reach velko serve: the listen address, the bearer token and the
// connection counts per peer.

#include <arpa/inet.h>

#include <charconv>

#include "velko/Serve.hpp"

namespace velko::serve {
namespace {

// Turns the listen text into a numeric address marked loopback or not, checks an authorization
// header against the secret token, and caps open connections in total and per peer. A header goes
// to authorized, which picks the scheme, decodes basic credentials with base64Decode and hands the
// secret part to sameSecret. Decoding stops at the first '=' and yields an empty string on a
// character outside the alphabet, which authorized then turns down for lack of a colon.
// ConnectionLimiter keeps its counts under one mutex and expects one release for each successful
// acquire.
std::string base64Decode(std::string_view in) {
    static const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const size_t v = alphabet.find(c);
        if (v == std::string_view::npos) return {};
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

bool startsWithWord(std::string_view header, std::string_view word) {
    // The header must be longer than the word, which keeps the index in range; word itself must be
    // lower case, since only the header is folded.
    if (header.size() <= word.size() || header[word.size()] != ' ') return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = header[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<ListenAddress> parseListen(std::string_view text, std::string& error) {
    ListenAddress a;
    std::string_view host, port;
    if (text.starts_with("[")) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "\"" + std::string(text) +
                    "\" is not ADDRESS:PORT (an IPv6 address goes in brackets: [::1]:7137)";
            return std::nullopt;
        }
        // In "[::1]:7137" the bracket closes at index 4, so the host is the 3 characters "::1" and
        // the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // A second colon means an unbracketed IPv6 address, where the port could not be told from
        // the last group.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            error = "\"" + std::string(text) +
                    "\" is not ADDRESS:PORT (an IPv6 address goes in brackets: [::1]:7137)";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character it can't use, so "80x" parses as 80 and only the end
    // check rejects it.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 ||
        p > 65535) {
        error = "the port of \"" + std::string(text) + "\" must be a number from 1 to 65535";
        return std::nullopt;
    }
    a.port = p;
    a.host = std::string(host);
    if (a.host == "localhost") {
        a.host = "127.0.0.1";
        a.loopback = true;
        return a;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, a.host.c_str(), &v4) == 1) {
        a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, a.host.c_str(), &v6) == 1) {
        a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        error =
            "\"" + a.host +
            "\" is not an IP address (use 127.0.0.1, [::1], 0.0.0.0 or an address of this machine)";
        return std::nullopt;
    }
    return a;
}

bool sameSecret(std::string_view presented, std::string_view expected) {
    // Every byte of the expected secret is looked at whatever the presented one holds.
    unsigned char diff = presented.size() == expected.size() ? 0 : 1;
    // A length mismatch has already set diff, and OR never clears a bit, so zero padding cannot
    // make a short secret match.
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0 && !expected.empty();
}

bool authorized(std::string_view header, std::string_view token) {
    if (startsWithWord(header, "bearer")) return sameSecret(header.substr(7), token);
    if (startsWithWord(header, "basic")) {
        const std::string pair = base64Decode(header.substr(6));
        // The user name before the first colon is ignored, so the token may itself contain colons.
        const size_t colon = pair.find(':');
        return colon != std::string::npos &&
               sameSecret(std::string_view(pair).substr(colon + 1), token);
    }
    return false;
}

bool ConnectionLimiter::acquire(const std::string& address) {
    std::lock_guard lock(mutex_);
    // The total is tested before the map is touched, so a peer refused here leaves no entry
    // behind.
    if (open_ >= total_) return false;
    size_t& mine = byAddress_[address];
    if (mine >= perAddress_) return false;
    ++mine;
    ++open_;
    return true;
}

void ConnectionLimiter::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = byAddress_.find(address);
    // A release without a matching acquire changes nothing, which keeps the unsigned counts from
    // wrapping below 0.
    if (it == byAddress_.end() || it->second == 0) return;
    --open_;
    if (--it->second == 0) byAddress_.erase(it);
}

size_t ConnectionLimiter::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace velko::serve
