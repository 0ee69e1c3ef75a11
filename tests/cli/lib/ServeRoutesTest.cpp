// velko serve's answers without a socket: what is refused before any route, what each
// path answers before and after the first sample, and the error bodies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ServeRoutes.hpp"

namespace velko::cli::serve_routes {
namespace {

using ::testing::HasSubstr;

// Builds Request values by hand and inspects the Reply values that come back. Two stages are
// tested apart: refusal judges method, header count and token and returns nothing when the request
// may go on, then Routes::answer picks a document by path. The fixture's state.samples decides
// much of the second stage, since at zero the sampled documents answer 503, so tests raise it
// before asking. This lookup matches header names exactly and returns nullopt for a missing one,
// which keeps it distinct from an empty value.
std::optional<std::string> header(const Reply& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

// Also checks the shape of the body: the parse, the key lookup or the conversion throws, and so
// fails the test, unless the body is a JSON object with a text "error".
std::string errorOf(const Reply& r) {
    return nlohmann::json::parse(r.body).at("error").get<std::string>();
}

// Fields other than path and params keep the defaults of Request, including the method.
Request get(const std::string& path, serve::Params params = {}) {
    Request r;
    r.path = path;
    r.params = std::move(params);
    return r;
}

TEST(ServeRoutes, RefusalsComeInOrderMethodHeadersToken) {
    const std::string token = "0123456789abcdef";
    struct Case {
        const char* what;
        std::string method;
        size_t headers;
        std::string authorization;
        std::string token;
        std::optional<int> status;  // nothing: the request goes on
        const char* header = nullptr;
        const char* headerValue = nullptr;
    };
    // Some rows break two rules at once to pin the order: DELETE without the token is 405, not
    // 401, and 65 headers without it is 431. The header limit includes 64, and an empty server
    // token turns the token check off.
    const std::vector<Case> cases{
        {"GET without a token to check", "GET", 3, "", "", std::nullopt},
        {"HEAD is read-only too", "HEAD", 3, "", "", std::nullopt},
        {"POST", "POST", 3, "", "", 405, "Allow", "GET, HEAD"},
        {"lower-case get is another method", "get", 3, "", "", 405, "Allow", "GET, HEAD"},
        {"a wrong method is told before a missing token", "DELETE", 3, "", token, 405},
        {"64 headers pass", "GET", 64, "", "", std::nullopt},
        {"65 headers", "GET", 65, "", "", 431},
        {"too many headers before a missing token", "GET", 65, "", token, 431},
        {"no token given", "GET", 3, "", token, 401, "WWW-Authenticate",
         "Basic realm=\"velko\", charset=\"UTF-8\""},
        {"a wrong token", "GET", 3, "Bearer " + token + "x", token, 401},
        {"the right token", "GET", 3, "Bearer " + token, token, std::nullopt},
        {"any header when no token is set", "GET", 3, "Bearer nonsense", "", std::nullopt},
    };
    for (const auto& c : cases) {
        Request r = get("/api/v1/status");
        r.method = c.method;
        r.headerCount = c.headers;
        r.authorization = c.authorization;
        const auto refused = refusal(r, c.token);
        // This has to be an ASSERT, because the lines below dereference both optionals and a
        // mismatch would read an empty one.
        ASSERT_EQ(refused.has_value(), c.status.has_value()) << c.what;
        if (!refused) continue;
        EXPECT_EQ(refused->status, *c.status) << c.what;
        EXPECT_EQ(refused->contentType, "application/json; charset=utf-8") << c.what;
        EXPECT_FALSE(errorOf(*refused).empty()) << c.what;
        if (c.header) {
            EXPECT_EQ(header(*refused, c.header), c.headerValue) << c.what;
        }
    }
}

class ServeRoutesAnswers : public ::testing::Test {
protected:
    static constexpr std::string_view page = "<!doctype html><title>velko</title>";
    Routes routes{{{"/", page, "text/html; charset=utf-8"},
                   {"/app.js", "let x = 1;", "text/javascript; charset=utf-8"}}};
    serve::State state;

    // The context is built anew for each call, so a test can change state between answers. The
    // null pointer stands for a history database that is not open.
    Reply answer(const Request& r) { return routes.answer(r, {state, nullptr, 1.7e9, 0}); }
};

TEST_F(ServeRoutesAnswers, EverySampledDocumentWaitsForTheFirstSample) {
    for (const char* path :
         {"/metrics", "/api/v1/status", "/api/v1/top", "/api/v1/find", "/api/v1/agents"}) {
        const Reply r = answer(get(path));
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(header(r, "Retry-After"), "1") << path;
        EXPECT_EQ(errorOf(r), "the first sample is not taken yet") << path;
    }
    // The history comes from the database, not from the samples: its own refusal shows.
    const Reply history = answer(get("/api/v1/history/series"));
    // The missing column is reported although the database is not open either, so arguments are
    // checked first.
    EXPECT_EQ(history.status, 400);
    EXPECT_THAT(errorOf(history), HasSubstr("the column is missing"));
    // The page loads before the first sample, to show that it waits.
    EXPECT_EQ(answer(get("/")).status, 200);
}

TEST_F(ServeRoutesAnswers, EachPathAnswersItsDocument) {
    state.samples = 3;
    const Reply status = answer(get("/api/v1/status"));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(header(status, "X-Velko-Sample"), "3");
    // Comparing with the builder's own output pins which function the path reaches, not what the
    // document contains.
    EXPECT_EQ(status.body, serve::status(state).body);

    const Reply top = answer(get("/api/v1/top", {{"metric", "Memory"}}));
    EXPECT_EQ(top.status, 400);
    EXPECT_THAT(errorOf(top), HasSubstr("unknown metric"));
    // A refusal from a sampled route still carries the sample number.
    EXPECT_EQ(header(top, "X-Velko-Sample"), "3");

    const Reply find = answer(get("/api/v1/find", {{"q", "chrome"}}));
    EXPECT_EQ(find.body, serve::find(state, {{"q", "chrome"}}).body);
    EXPECT_EQ(answer(get("/api/v1/agents")).body, serve::agents(state).body);

    // With the column given, the request passes the argument check and meets the closed database,
    // hence 503 where the same path without a column gives 400.
    const Reply history = answer(get("/api/v1/history/series", {{"column", "cpu"}}));
    EXPECT_EQ(history.status, 503);
    EXPECT_THAT(errorOf(history), HasSubstr("not open"));
    EXPECT_EQ(header(history, "X-Velko-Sample"), std::nullopt);

    const Reply js = answer(get("/app.js"));
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "let x = 1;");
    EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(answer(get("/")).body, page);
}

TEST_F(ServeRoutesAnswers, MetricsFollowTheAcceptHeader) {
    state.samples = 1;
    Request text = get("/metrics");
    const Reply plain = answer(text);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.contentType, serve::expositionContentType(false));
    EXPECT_THAT(plain.body, Not(HasSubstr("# EOF")));
    // The same request is reused with only the accept field changed, so the different type and the
    // closing "# EOF" can only come from that field.
    text.accept = "application/openmetrics-text; version=1.0.0";
    const Reply om = answer(text);
    EXPECT_EQ(om.contentType, serve::expositionContentType(true));
    EXPECT_THAT(om.body, ::testing::EndsWith("# EOF\n"));
}

TEST_F(ServeRoutesAnswers, UnknownPathsAreNotFoundAndTheTableListsEveryAnswer) {
    state.samples = 1;
    // Paths must match whole: a trailing slash or a bare prefix is not found, and "/appxjs" shows
    // that the dot in "/app.js" is no wildcard.
    for (const char* path : {"/nope", "/metrics/", "/api/v1/status/", "/appxjs", "/api/v1", ""}) {
        const Reply r = answer(get(path));
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(errorOf(r), "not found") << path;
    }
    const auto paths = routes.paths();
    EXPECT_THAT(paths, ::testing::IsSupersetOf({"/", "/app.js", "/metrics", "/api/v1/status",
                                                "/api/v1/top", "/api/v1/find", "/api/v1/agents",
                                                "/api/v1/history/series"}));
    // Any status but 404 will do here, since a listed path may refuse a request without
    // parameters, as the history series does with 400.
    for (const auto& path : paths) EXPECT_NE(answer(get(path)).status, 404) << path;
}

TEST(ServeRoutes, ErrorBodiesAreJsonWithTheReason) {
    EXPECT_EQ(errorBody(404), "{\n  \"error\": \"not found\"\n}\n");
    EXPECT_EQ(nlohmann::json::parse(errorBody(400)).at("error"), "malformed request");
    EXPECT_EQ(nlohmann::json::parse(errorBody(500)).at("error"), "internal error");
    // A status without a known reason gets an empty body, not a JSON one.
    EXPECT_EQ(errorBody(418), "");
}

TEST(ServeRoutes, DefaultHeadersForbidOutsideSources) {
    // begin and end come from two separate calls, so defaultHeaders has to return the same
    // container both times. Indexing the map gives an empty string for a missing header, which
    // fails the checks below instead of throwing.
    std::map<std::string, std::string> h(defaultHeaders().begin(), defaultHeaders().end());
    EXPECT_THAT(h["Content-Security-Policy"], HasSubstr("default-src 'none'"));
    EXPECT_THAT(h["Content-Security-Policy"], HasSubstr("frame-ancestors 'none'"));
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(h["Cache-Control"], "no-store");
}

}  // namespace
}  // namespace velko::cli::serve_routes
