#pragma once
// What velko serve answers, apart from the sockets: the refusals made before any route
// (methods, header count, the bearer token), which document each path serves, and the
// error bodies. A request goes in, a status, headers and a body come out; the HTTP
// shell only copies them to and from the wire.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velko/Serve.hpp"

namespace velko {
class HistoryStore;
}

namespace velko::cli::serve_routes {

// The parts of a request the answers depend on.
struct Request {
    std::string method = "GET";
    std::string path;
    serve::Params params;
    size_t headerCount = 0;
    std::string accept;
    std::string authorization;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A file of the web page, served as it is.
struct Asset {
    std::string path;
    std::string_view body;
    std::string contentType;
};

// The headers on every answer: the page may load nothing from elsewhere and be framed
// by no other site; nothing is cached.
const std::vector<std::pair<std::string, std::string>>& defaultHeaders();

// Whatever is refused before routing: a method other than GET or HEAD (405), more than
// 64 headers (431), a missing or wrong token when `token` is set (401), in that order.
// Nothing when the request may go on.
std::optional<Reply> refusal(const Request& request, const std::string& token);

// The body of an error the HTTP library answers on its own (404, 400), or of an
// exception while answering (500); empty for other statuses.
std::string errorBody(int status);

// What the answers are computed from.
struct Inputs {
    const serve::State& state;
    HistoryStore* store = nullptr;
    Instant now = 0;
    double renderStarted = 0;  // monotonic seconds when the request began
};

class Routes {
public:
    explicit Routes(std::vector<Asset> assets);

    // Every path with an answer, for the HTTP library's route table.
    std::vector<std::string> paths() const;

    // The answer to a GET (or HEAD) of `request.path`: the metrics, a JSON document (503
    // until the first sample, except the history that is read from the database), a file
    // of the page, or 404.
    Reply answer(const Request& request, const Inputs& inputs) const;

private:
    std::vector<Asset> assets_;
};

}  // namespace velko::cli::serve_routes
