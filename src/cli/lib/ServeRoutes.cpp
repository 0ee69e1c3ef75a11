/*
 * Maps HTTP requests to replies without touching a socket. refusal() covers the method, the header
 * count and the token; Routes::answer() checks none of these, so a caller has to run refusal()
 * first and answer only when it returns nothing. answer() then serves history, assets or the state
 * endpoints, taking its data from the Inputs it is given. Routes itself holds just the assets, and
 * answering does not change it.
 */
#include "ServeRoutes.hpp"

#include <algorithm>
#include <iterator>

namespace velko::cli::serve_routes {
namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";

// The message goes into the JSON unescaped, so it must not contain quotes, backslashes or control
// characters. The callers here pass fixed texts.
Reply jsonError(int status, const std::string& message) {
    Reply r;
    r.status = status;
    r.body = "{\n  \"error\": \"" + message + "\"\n}\n";
    r.contentType = jsonType;
    return r;
}

// Which sample the answer comes from, so a page can tell a fresh one.
Reply fromAnswer(serve::Answer a, int64_t sample = -1) {
    Reply r;
    r.status = a.status;
    r.body = std::move(a.body);
    r.contentType = jsonType;
    // The default of -1 leaves the header out, as for history, which does not come from a sample.
    if (sample >= 0) r.headers.emplace_back("X-Velko-Sample", std::to_string(sample));
    return r;
}

// Before the first sample there is nothing true to tell: every answer waits for it.
std::optional<Reply> notReady(const serve::State& st) {
    if (st.samples > 0) return std::nullopt;
    Reply r = jsonError(503, "the first sample is not taken yet");
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

// Both paths() and the 404 test in answer() use this list. A path added here also needs its own
// branch in answer(), or it falls through to the agents reply.
const char* const statePaths[] = {"/metrics", "/api/v1/status", "/api/v1/top", "/api/v1/find",
                                  "/api/v1/agents"};
constexpr const char* historyPath = "/api/v1/history/series";

}  // namespace

const std::vector<std::pair<std::string, std::string>>& defaultHeaders() {
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    return headers;
}

std::optional<Reply> refusal(const Request& request, const std::string& token) {
    // The order decides which status is sent: a POST without a token gets 405, not 401.
    if (request.method != "GET" && request.method != "HEAD") {
        Reply r = jsonError(405, "velko serve is read-only: only GET and HEAD are answered");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    if (request.headerCount > 64) return jsonError(431, "too many request headers");
    // An empty token means that none is demanded.
    if (!token.empty() && !serve::authorized(request.authorization, token)) {
        Reply r = jsonError(401, "a valid bearer token is required");
        // A Basic challenge makes a browser ask for credentials, which a Bearer one would not.
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"velko\", charset=\"UTF-8\"");
        return r;
    }
    return std::nullopt;
}

std::string errorBody(int status) {
    switch (status) {
        case 404:
            return jsonError(404, "not found").body;
        case 400:
            return jsonError(400, "malformed request").body;
        case 500:
            return jsonError(500, "internal error").body;
        default:
            // An empty string means there is no prepared body for this status.
            return {};
    }
}

Routes::Routes(std::vector<Asset> assets) : assets_(std::move(assets)) {}

std::vector<std::string> Routes::paths() const {
    std::vector<std::string> out(std::begin(statePaths), std::end(statePaths));
    out.emplace_back(historyPath);
    for (const auto& a : assets_) out.push_back(a.path);
    return out;
}

Reply Routes::answer(const Request& request, const Inputs& in) const {
    const auto& path = request.path;
    const auto& st = in.state;
    // History and assets come before the notReady() check: they do not depend on samples, so a
    // page can load while the first one is still pending.
    if (path == historyPath)
        return fromAnswer(serve::historySeries(in.store, request.params, in.now));
    for (const auto& a : assets_)
        if (path == a.path) {
            Reply r;
            r.body = std::string(a.body);
            r.contentType = a.contentType;
            return r;
        }
    const bool known =
        std::find(std::begin(statePaths), std::end(statePaths), path) != std::end(statePaths);
    // Checked before readiness, so an unknown path gets 404 rather than a 503 that invites a
    // retry.
    if (!known) {
        Reply r = jsonError(404, "not found");
        return r;
    }
    if (auto wait = notReady(st)) return *wait;
    if (path == "/metrics") {
        // One flag drives both the body and its content type, so the two agree on the format.
        const bool om = serve::wantsOpenMetrics(request.accept);
        serve::ExpositionOptions o;
        o.openMetrics = om;
        o.now = in.now;
        o.renderStarted = in.renderStarted;
        Reply r;
        r.body = serve::exposition(st, o);
        r.contentType = serve::expositionContentType(om);
        return r;
    }
    if (path == "/api/v1/status") return fromAnswer(serve::status(st), st.samples);
    if (path == "/api/v1/top") return fromAnswer(serve::top(st, request.params), st.samples);
    if (path == "/api/v1/find") return fromAnswer(serve::find(st, request.params), st.samples);
    // The known-path test leaves just /api/v1/agents for this line.
    return fromAnswer(serve::agents(st), st.samples);
}

}  // namespace velko::cli::serve_routes
