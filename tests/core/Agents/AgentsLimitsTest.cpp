// Plan limits from the providers' usage services, against a loopback HTTP server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Agents/AgentsInternal.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeCommands.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 with a scripted handler.
class LoopbackServer {
public:
    struct Request {
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    // A Reply left as it is means status 200 with an empty JSON object, sent at once.
    struct Reply {
        int status = 200;
        std::string body = "{}";
        // Held back before the first byte is sent, which is how a test provokes a client's
        // time-out.
        double delaySeconds = 0;
    };
    using Handler = std::function<Reply(const Request&)>;

    // The socket is already listening when the constructor returns, so a client may connect
    // straight away: the kernel queues the connection until the thread accepts it. The thread
    // starts last, once the descriptor and the port are set.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free one, so tests running side by side do not collide;
        // getsockname then tells which it was.
        addr.sin_port = 0;
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, join waits for a reply in progress, and only then
    // is the descriptor closed. Closed earlier, its number could be reused while the thread still
    // polls it.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A test may swap the script between two calls; the lock is needed because the server thread
    // reads handler_.
    void handle(Handler h) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(h);
    }
    // Hands out a copy taken under the lock, so the caller can look through it, and index its
    // header maps, while the server goes on recording.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Request> requestsTo(const std::string& path) const {
        auto all = requests();
        std::vector<Request> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                     [&](const Request& r) { return r.path == path; });
        return out;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The wait ends after 20 ms so that stop_ is looked at even when no client comes; a
            // plain accept would block the destructor's join.
            if (::poll(&p, 1, 20) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    // Reads one request head, records it, and sends what the handler returns. Parsing stops at the
    // blank line, so a request body would not be recorded.
    void answer(int client) {
        std::string raw;
        char buf[4096];
        // TCP may deliver the head in pieces, so reading goes on until the blank line has arrived.
        // A client that hangs up before that is dropped and leaves no record.
        while (raw.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            raw.append(buf, static_cast<size_t>(n));
        }
        Request req;
        std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // The path lies between the first and the last blank: "GET /api/oauth/usage HTTP/1.1"
        // gives /api/oauth/usage. A query string would stay part of it.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // pos stands on the line break before the next header, hence the 2 added to reach its
        // first character. The last header has no break after it, so end becomes npos and the loop
        // stops.
        for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
            size_t start = pos + 2;
            size_t end = head.find("\r\n", start);
            std::string line =
                head.substr(start, end == std::string::npos ? std::string::npos : end - start);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Header names are case-insensitive in HTTP; in lower case the tests can look them
                // up whatever spelling the client sends.
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers[name] = value;
            }
            pos = end;
        }
        Handler h;
        {
            // One lock covers recording the request and copying the handler. The handler then runs
            // unlocked, so a slow reply does not block requests(). As recording comes before the
            // reply, a client that has its answer will find its request in the list.
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            h = handler_;
        }
        Reply reply = h ? h(req) : Reply{404, "{}", 0};
        auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.delaySeconds);
        // The delay is slept in 10 ms slices so that the destructor can cut it short. It is not
        // cut short when the client gives up, and the next client waits meanwhile.
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Content-Length counts the bytes of the body, and Connection: close tells the client to
        // open a new connection next time, as serve() closes this one. MSG_NOSIGNAL below matters
        // after a time-out: writing to a connection the client has closed would otherwise raise
        // SIGPIPE and end the test program.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                          " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body;
        ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<Request> requests_;
};

constexpr Instant now0 = 1741334400.0;  // 2025-03-07T08:00:00Z

// Builds the credentials text that both the file and the keychain tests use. The expiry is in
// milliseconds, unlike the seconds of Instant, and the key is left out altogether when no expiry
// is given.
std::string claudeCredentials(const std::string& token, const std::string& plan,
                              std::optional<double> expiresAtMs = std::nullopt) {
    nlohmann::json oauth{
        {"accessToken", token}, {"refreshToken", "refresh-" + token}, {"subscriptionType", plan}};
    if (expiresAtMs) oauth["expiresAt"] = *expiresAtMs;
    return nlohmann::json{{"claudeAiOauth", oauth}}.dump();
}

class AgentsLimits : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velko-limits-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // Both providers talk to the same server, so the handlers and the checks tell them apart
        // by path.
        settings_.claudeBaseUrl = server_.base();
        settings_.codexBaseUrl = server_.base();
        settings_.home = home_.string();
        // The server speaks plain HTTP; without this setting no request would reach it.
        settings_.allowLoopbackHttp = true;
        settings_.timeoutSeconds = 5;
        // The cached credential outlives a call to claudeLimits and belongs to no object of this
        // fixture. Without the reset, a token from an earlier test could be used in place of the
        // one this test writes.
        agents::resetClaudeCredentialCache();
    }
    void TearDown() override {
        agents::resetClaudeCredentialCache();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    void writeFile(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Overwrites the file but leaves the cache alone, so a second call within a test plays a token
    // that was rotated behind the program's back.
    void signInClaude(const std::string& token, const std::string& plan = "max") {
        writeFile(home_ / ".claude/.credentials.json", claudeCredentials(token, plan));
    }
    // Profile and usage replies by path; the rest is 404.
    void serveClaude(LoopbackServer::Reply profile, LoopbackServer::Reply usage) {
        // The replies are captured by value, since the handler outlives this call and runs on the
        // server's thread.
        server_.handle([=](const LoopbackServer::Request& r) {
            if (r.path == "/api/oauth/profile") return profile;
            if (r.path == "/api/oauth/usage") return usage;
            return LoopbackServer::Reply{404, "{}", 0};
        });
    }

    LoopbackServer server_;
    std::shared_ptr<fakes::FakeClock> clock_ = std::make_shared<fakes::FakeClock>(now0);
    std::shared_ptr<fakes::FakeCommands> commands_ = std::make_shared<fakes::FakeCommands>();
    // Declared after the clock and the commands because its set-up function copies both pointers,
    // and members are initialised in order of declaration. Destruction runs the other way, so this
    // goes before them.
    platform::ScopedSystem system_{[this](platform::System& s) {
        s.clock = clock_;
        s.commands = commands_;
    }};
    fs::path home_;
    LimitsSettings settings_;
};

PlanLimit claudeError(const std::string& plan, const std::string& text) {
    PlanLimit e;
    e.provider = "Claude";
    e.plan = plan;
    e.error = text;
    return e;
}

// Two ways of not being signed in: no credentials file at all, and a file with a refresh token but
// no access token. Both end before any request is made.
TEST_F(AgentsLimits, NotSignedInIsOneErrorEntryAndNoRequest) {
    serveClaude({}, {});
    EXPECT_EQ(Agents::claudeLimits(settings_),
              std::vector<PlanLimit>{claudeError("", "Not signed in to Claude Code")});
    writeFile(home_ / ".claude/.credentials.json", R"({"claudeAiOauth":{"refreshToken":"r"}})");
    EXPECT_EQ(Agents::claudeLimits(settings_),
              std::vector<PlanLimit>{claudeError("", "Not signed in to Claude Code")});
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentsLimits, ClaudeWindowsFromTheUsageReply) {
    struct Case {
        const char* name;
        const char* usage;
        std::vector<PlanLimit> expected;
    };
    // Fills in what the rows share. The plan is Pro although the credential says max, because the
    // profile's claude_pro goes first.
    auto entry = [](const char* window, double seconds, double used, std::optional<Instant> reset) {
        return PlanLimit{"Claude", window, used, reset, seconds, "Pro", std::nullopt};
    };
    // The session window is 5 × 3600 = 18000 s and the weekly ones 7 × 86400 = 604800 s. A reset
    // time counts when it is a readable date text; a number or "bad" leaves it unset but keeps the
    // window. A window whose utilization is no number is left out, and if none remains the result
    // is an empty list, not an error. The order is fixed and does not follow the reply.
    const Case cases[] = {
        {"only the session window",
         R"({"five_hour":{"utilization":42.5,"resets_at":"2025-03-07T12:00:00.250000+00:00"}})",
         {entry("5-hour session", 18000, 42.5, 1741348800.25)}},
        {"null opus window, reset without fraction, numeric reset",
         R"({"five_hour":{"utilization":7,"resets_at":1741348800},)"
         R"("seven_day":{"utilization":61.0,"resets_at":"2025-03-10T00:00:00Z"},"seven_day_opus":null})",
         {entry("5-hour session", 18000, 7, std::nullopt),
          entry("this week", 604800, 61, 1741564800)}},
        {"all three windows in table order",
         R"({"seven_day_opus":{"utilization":1,"resets_at":"bad"},"seven_day":{"utilization":2},)"
         R"("five_hour":{"utilization":3}})",
         {entry("5-hour session", 18000, 3, std::nullopt),
          entry("this week", 604800, 2, std::nullopt),
          entry("this week (Opus)", 604800, 1, std::nullopt)}},
        {"nothing recognisable", R"({"five_hour":{"utilization":"high"},"seven_day":[]})", {}},
    };
    signInClaude("tok-1", "max");
    for (const auto& c : cases) {
        serveClaude({200, R"({"account":{},"organization":{"organization_type":"claude_pro"}})", 0},
                    {200, c.usage, 0});
        EXPECT_EQ(Agents::claudeLimits(settings_), c.expected) << c.name;
    }
    auto usage = server_.requestsTo("/api/oauth/usage");
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage[0].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(usage[0].headers["anthropic-beta"], "oauth-2025-04-20");
    auto profile = server_.requestsTo("/api/oauth/profile");
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(profile[0].headers["authorization"], "Bearer tok-1");
}

// The profile supplies nothing but the plan's name, so its failure costs no window: the
// credential's max is shown as Max instead.
TEST_F(AgentsLimits, PlanComesFromTheCredentialWhenTheProfileFails) {
    signInClaude("tok-1", "max");
    serveClaude({500, "{}", 0}, {200, R"({"five_hour":{"utilization":10}})", 0});
    auto limits = Agents::claudeLimits(settings_);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].plan, "Max");
}

TEST_F(AgentsLimits, FailedUsageReloadsTheTokenOnceThenReportsAnthropic) {
    struct Case {
        const char* name;
        LoopbackServer::Reply usage;
    };
    // The time-out row belongs at the end: the server sleeps out its 2 s even after the client has
    // left, and would keep a following row's profile request waiting beyond the 0.4 s allowed.
    const Case cases[] = {
        {"401", {401, R"({"error":"expired"})", 0}},
        {"body not JSON", {200, "<html>busy</html>", 0}},
        {"body an array", {200, "[1,2]", 0}},
        {"time-out", {200, R"({"five_hour":{"utilization":1}})", 2.0}},
    };
    // Shorter than the 2 s delay of the time-out row, yet ample for the replies that come at once.
    settings_.timeoutSeconds = 0.4;
    signInClaude("tok-1", "team");
    for (const auto& c : cases) {
        // Requests pile up over the rows, so each row compares with its own starting count. The
        // plan shows where it came from: Max is from the profile, while the credential says team.
        const auto before = server_.requestsTo("/api/oauth/usage").size();
        serveClaude({200, R"({"organization":{"organization_type":"claude_max"}})", 0}, c.usage);
        EXPECT_EQ(Agents::claudeLimits(settings_),
                  std::vector<PlanLimit>{claudeError("Max", "Couldn't reach Anthropic")})
            << c.name;
        // The reloaded token is unchanged, so usage is not asked for again.
        EXPECT_EQ(server_.requestsTo("/api/oauth/usage").size(), before + 1) << c.name;
    }
}

TEST_F(AgentsLimits, ARotatedTokenIsTriedOnceMore) {
    signInClaude("tok-1");
    serveClaude({500, "{}", 0}, {200, R"({"five_hour":{"utilization":5}})", 0});
    ASSERT_EQ(Agents::claudeLimits(settings_).size(), 1u);  // caches tok-1

    // The cache still holds tok-1 when the file changes, so the second call begins with a token
    // that the new handler turns down.
    signInClaude("tok-2", "pro");
    server_.handle([](const LoopbackServer::Request& r) {
        if (r.path == "/api/oauth/usage" && r.headers.at("authorization") == "Bearer tok-2")
            return LoopbackServer::Reply{200, R"({"five_hour":{"utilization":9}})", 0};
        return LoopbackServer::Reply{401, "{}", 0};
    });
    auto limits = Agents::claudeLimits(settings_);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].usedPercent, 9);
    EXPECT_EQ(limits[0].plan, "Max");  // the plan of the first token; the profile failed
    // Three usage requests: one from the first call, then tok-1 refused with 401, then tok-2 read
    // from the file. Only a token that differs from the refused one earns the second try.
    auto usage = server_.requestsTo("/api/oauth/usage");
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_EQ(usage[1].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(usage[2].headers["authorization"], "Bearer tok-2");
}

// The keychain token lasts 600 s from now0, so two calls in a row need one run of the tool. At
// now0 + 541 less than 60 s remain, and the tool runs again though the token has not expired yet.
TEST_F(AgentsLimits, KeychainItemIsPreferredAndCachedUntilAMinuteBeforeExpiry) {
    signInClaude("file-token");
    const std::vector<std::string> args{"find-generic-password", "-s", "Claude Code-credentials",
                                        "-w"};
    // The output is padded with blanks and a line break, which must not get in the way of parsing
    // it. The arguments are part of the canned answer, so they have to match what the program
    // passes.
    commands_->respond(
        "/usr/bin/security", args,
        "  " + claudeCredentials("keychain-token", "max", (now0 + 600) * 1000) + "\n");
    serveClaude({500, "{}", 0}, {200, R"({"five_hour":{"utilization":5}})", 0});

    ASSERT_EQ(Agents::claudeLimits(settings_).size(), 1u);
    ASSERT_EQ(Agents::claudeLimits(settings_).size(), 1u);
    EXPECT_EQ(commands_->callsTo("/usr/bin/security").size(), 1u);
    // The credentials file holds a usable token as well, so the header shows which source won.
    EXPECT_EQ(server_.requestsTo("/api/oauth/usage").back().headers["authorization"],
              "Bearer keychain-token");

    clock_->set(now0 + 541);  // 59 s left: read again
    ASSERT_EQ(Agents::claudeLimits(settings_).size(), 1u);
    EXPECT_EQ(commands_->callsTo("/usr/bin/security").size(), 2u);

    // A failing keychain tool leaves the credentials file.
    agents::resetClaudeCredentialCache();
    commands_->respond("/usr/bin/security", args,
                       fakes::CannedRun{"", "not found", 44, false, std::nullopt});
    ASSERT_EQ(Agents::claudeLimits(settings_).size(), 1u);
    EXPECT_EQ(server_.requestsTo("/api/oauth/usage").back().headers["authorization"],
              "Bearer file-token");
}

// The setting is checked before anything is sent: the server would answer, but it must see no
// request from either provider. The user gets the same message as for a service that is down, and
// Max comes from the credential because the profile may not be asked either.
TEST_F(AgentsLimits, TokensTravelOverPlainHttpOnlyWhenLoopbackIsAllowed) {
    signInClaude("tok-1");
    writeFile(home_ / ".codex/auth.json", R"({"tokens":{"access_token":"cx"}})");
    serveClaude({}, {200, R"({"five_hour":{"utilization":5}})", 0});
    settings_.allowLoopbackHttp = false;
    EXPECT_EQ(Agents::claudeLimits(settings_),
              std::vector<PlanLimit>{claudeError("Max", "Couldn't reach Anthropic")});
    auto codex = Agents::codexLimits(settings_);
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(codex[0].error, "Couldn't reach OpenAI");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentsLimits, CodexWindowsAndHeaders) {
    writeFile(
        home_ / ".codex/auth.json",
        R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"i","access_token":"cx-1","refresh_token":"r"}})");
    // Answers any path alike, so the path is checked on the recorded request further down.
    server_.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Reply{
            200,
            R"({"plan_type":"plus","rate_limit":{"allowed":true,)"
            R"("primary_window":{"used_percent":12.5,"limit_window_seconds":18000,"reset_at":1741340000},)"
            R"("secondary_window":{"used_percent":30,"reset_after_seconds":3600}}})",
            0};
    });
    // Covers the asynchronous form; get() waits for the result, so the server has recorded the
    // request by the time it is looked at. The other Codex tests use the blocking form.
    auto limits = Agents::codexLimitsAsync(settings_).get();
    // The first window gives its reset as a point in time, which is taken as it is. The second
    // gives only 3600 s from now, so the reset is worked out from the fake clock as now0 + 3600,
    // and its missing length becomes 604800 s.
    const std::vector<PlanLimit> expected{
        {"Codex", "5-hour session", 12.5, 1741340000.0, 18000, "Plus", std::nullopt},
        {"Codex", "this week", 30, now0 + 3600, 604800, "Plus", std::nullopt},
    };
    EXPECT_EQ(limits, expected);
    auto first = server_.requests().at(0);
    EXPECT_EQ(first.path, "/backend-api/wham/usage");
    EXPECT_EQ(first.headers["authorization"], "Bearer cx-1");
    EXPECT_EQ(first.headers["user-agent"], "codex-cli");
    // The account header is sent only when the file names an account. count() is used because
    // operator[] would add the missing name to the map.
    EXPECT_FALSE(first.headers.count("chatgpt-account-id"));

    writeFile(home_ / ".codex/auth.json",
              R"({"tokens":{"access_token":"cx-1","account_id":"acct-7"}})");
    // Called for its request alone; the windows were checked above.
    Agents::codexLimits(settings_);
    EXPECT_EQ(server_.requests().back().headers["chatgpt-account-id"], "acct-7");
}

// Codex differs from Claude here: without a usable token the list is empty, with no error entry,
// so someone who does not use Codex sees nothing about it. A token that is a number counts as
// none.
TEST_F(AgentsLimits, CodexWithoutCredentialsOrWindows) {
    server_.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Reply{200, R"({"plan_type":"pro"})", 0};
    });
    EXPECT_TRUE(Agents::codexLimits(settings_).empty());  // no auth file
    writeFile(home_ / ".codex/auth.json", R"({"tokens":{"access_token":42}})");
    EXPECT_TRUE(Agents::codexLimits(settings_).empty());
    // Checked before the next file is written, since from then on a request is expected.
    EXPECT_TRUE(server_.requests().empty());

    writeFile(home_ / ".codex/auth.json", R"({"tokens":{"access_token":"cx"}})");
    EXPECT_TRUE(Agents::codexLimits(settings_).empty());  // no rate_limit object

    // With a token in place, a failed request does become an error entry. Its plan stays unset, as
    // the plan's name comes from the reply that failed.
    server_.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Reply{503, "{}", 0};
    });
    PlanLimit error;
    error.provider = "Codex";
    error.error = "Couldn't reach OpenAI";
    EXPECT_EQ(Agents::codexLimits(settings_), std::vector<PlanLimit>{error});
}

TEST(AgentsPace, PaceAndResetTexts) {
    const Instant now = now0;
    struct Case {
        double used;
        std::optional<Instant> resetsAt;
        double window;
        const char* pace;
    };
    // With 10800 s left of 18000, 7200 s or 40% have passed. 20% used leaves 40 − 20 = 20 to
    // spare. 80% used in 7200 s means the last 20% takes another 1800 s, hence 30m. An hour past
    // the reset, 21600 s count as 120%, not capped at 100, so 50% used leaves 70. Without a reset
    // time or a window length there is no pace to give.
    const Case cases[] = {
        {20, now + 10800, 18000, "On pace \u00b7 20% to spare"},
        {80, now + 10800, 18000, "Runs out in 30m at this rate"},
        {50, now - 3600, 18000, "On pace \u00b7 70% to spare"},  // reset already past
        {50, std::nullopt, 18000, ""},
        {50, now + 10800, 0, ""},
    };
    for (const auto& c : cases) {
        // The fields are filled by position (provider, window, used percent, reset, window length,
        // plan, error), so reordering PlanLimit would break these lists or silently swap values of
        // the same type.
        PlanLimit limit{"Claude", "5-hour session", c.used, c.resetsAt, c.window,
                        "Max",    std::nullopt};
        EXPECT_EQ(limit.pace(now), c.pace) << c.used;
    }
    // 5400 s is one hour and 30 minutes. Once the reset is cleared there is nothing to count down
    // to, and the text is blank.
    PlanLimit limit{"Codex", "this week", 1, now + 5400, 604800, "", std::nullopt};
    EXPECT_EQ(limit.resetText(now), "Resets in 1h 30m");
    limit.resetsAt.reset();
    EXPECT_EQ(limit.resetText(now), "");
}

// An absent reset or error has no key at all rather than a null, while blank texts and zeros are
// written. The keys come in alphabetical order because nlohmann's default object is a sorted map,
// so the dump can be compared as text.
TEST(AgentsRecords, PlanLimitJsonLeavesOutAbsentValues) {
    PlanLimit e;
    e.provider = "Claude";
    e.error = "Not signed in to Claude Code";
    nlohmann::json j = e;
    EXPECT_EQ(
        j.dump(),
        R"({"error":"Not signed in to Claude Code","plan":"","provider":"Claude","usedPercent":0.0,)"
        R"("window":"","windowSeconds":0.0})");
    EXPECT_EQ(j.get<PlanLimit>(), e);
    // The opposite case to the entry above: a reset time and no error. The pair takes each
    // optional field through the round trip both present and absent.
    PlanLimit w{"Codex", "this week", 30, 1741340000.0, 604800, "Plus", std::nullopt};
    EXPECT_EQ(nlohmann::json(w).get<PlanLimit>(), w);
    // The id joins provider and window with nothing between them, so a provider's two windows get
    // different ids.
    EXPECT_EQ(w.id(), "Codexthis week");
}

}  // namespace
}  // namespace velko
