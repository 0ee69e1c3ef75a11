#pragma once
// The HTTP shell of velko serve over cpp-httplib: every connection is counted per
// peer address before a worker reads from it, and each request has a byte budget and
// a deadline, so idle, slow or oversized clients cannot hold the workers.

#include <httplib.h>

#include <chrono>
#include <cstddef>

#include "velko/Serve.hpp"

namespace velko::cli {

struct ConnectionRules {
    size_t perAddress = 8;                         // open connections from one peer address
    size_t total = 32;                             // open connections in all
    size_t workers = 40;                           // threads serving connections
    size_t requestBytes = 32 * 1024;               // request line and headers
    std::chrono::milliseconds requestTime{10000};  // from the first byte to the last header
    std::chrono::milliseconds firstByte{5000};     // a new connection's first request
    std::chrono::milliseconds keepAlive{5000};     // between requests on one connection
    size_t requestsPerConnection = 100;
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionRules rules);
    const ConnectionRules& rules() const { return rules_; }
    // After binding: a backlog deep enough that a burst of connections waits in the
    // kernel instead of in SYN retries (the library listens with a backlog of 5).
    void widenBacklog(int depth);

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionRules rules_;
    serve::ConnectionLimiter limiter_;
};

}  // namespace velko::cli
