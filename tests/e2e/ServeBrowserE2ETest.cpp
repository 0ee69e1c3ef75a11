// velko serve's page in headless Chromium, driven over the DevTools protocol on a
// pipe: no console error or failed load, figures and an app table, a fresh sample
// within 3 s, readable at phone width; screenshots are left in the build folder.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "e2e/Http.hpp"
#include "e2e/Process.hpp"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string base64Decode(const std::string& in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : in) {
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) continue;
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Chromium with the DevTools protocol on fds 3 (to it) and 4 (from it), one JSON
// message per NUL-terminated chunk.
class Browser {
public:
    Browser(const fs::path& profile, const fs::path& log) {
        int toChrome[2], fromChrome[2];
        if (::pipe(toChrome) != 0 || ::pipe(fromChrome) != 0) return;
        std::vector<std::string> args{"/usr/bin/chromium",
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile.string(),
                                      "--remote-debugging-pipe",
                                      "--window-size=1280,1000",
                                      "about:blank"};
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&fa, toChrome[0], 3);
        posix_spawn_file_actions_adddup2(&fa, fromChrome[1], 4);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(toChrome[0]);
        ::close(fromChrome[1]);
        out_ = toChrome[1];
        in_ = fromChrome[0];
    }
    ~Browser() {
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    // Sends a command and waits for its answer, keeping the events that come meanwhile.
    json call(const std::string& method, json params = json::object(),
              const std::string& session = "", std::chrono::milliseconds limit = 20s) {
        json msg{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        const std::string text = msg.dump() + '\0';
        if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            json m = next(end);
            if (m.is_null()) break;
            if (m.contains("id") && m["id"] == id_) return m;
            events.push_back(std::move(m));
        }
        return {};
    }
    // Takes in whatever events arrive for `d`.
    void drain(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        while (Clock::now() < end) {
            json m = next(end);
            if (m.is_null()) break;
            events.push_back(std::move(m));
        }
    }

    std::vector<json> events;

private:
    json next(Clock::time_point end) {
        for (;;) {
            const size_t nul = buffer_.find('\0');
            if (nul != std::string::npos) {
                json m = json::parse(buffer_.substr(0, nul), nullptr, false);
                buffer_.erase(0, nul + 1);
                return m;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char buf[65536];
            ssize_t n = ::read(in_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int id_ = 0;
    std::string buffer_;
};

class ServePage : public ::testing::Test {
protected:
    fs::path scratch =
        fs::temp_directory_path() / ("velko-serve-page-" + std::to_string(::getpid()));
    int port = 0;
    std::unique_ptr<Process> serve;

    void SetUp() override {
        fs::remove_all(scratch);
        fs::create_directories(scratch / "home");
        ::setenv("VELKO_PROC_ROOT", VELKO_FIXTURES "/linux/serve-desk/proc", 1);
        ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/laptop-discharging/sys", 1);
        ::setenv("HOME", (scratch / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "home/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch / "home/cache").c_str(), 1);
        port = freePort();
        serve = std::make_unique<Process>(
            VELKO_BIN "/velko",
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--db", (scratch / "history.sqlite").string()},
            (scratch / "serve.out").string(), (scratch / "serve.err").string());
        ASSERT_TRUE(
            eventually([&] { return get(port, "/api/v1/status", "", 2s).status == 200; }, 15s));
    }
    void TearDown() override {
        serve->signal(SIGTERM);
        serve->wait(10s);
        for (const char* v :
             {"VELKO_PROC_ROOT", "VELKO_SYS_ROOT", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(v);
        fs::remove_all(scratch);
    }
};

// The value of a JavaScript expression in the page.
json evaluate(Browser& b, const std::string& session, const std::string& expression) {
    json r =
        b.call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    return r["result"]["result"].value("value", json());
}

bool screenshot(Browser& b, const std::string& session, const fs::path& file) {
    json shot = b.call("Page.captureScreenshot", {{"format", "png"}}, session);
    const std::string png = base64Decode(shot["result"].value("data", ""));
    std::ofstream(file, std::ios::binary) << png;
    return png.rfind("\x89PNG", 0) == 0;
}

TEST_F(ServePage, LoadsCleanShowsTheMachineAndUpdatesWithinThreeSeconds) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium"))
        << "chromium is not installed (scripts/install-deps)";
    Browser b(scratch / "profile", scratch / "chromium.log");
    ASSERT_TRUE(b.started());
    json created = b.call("Target.createTarget", {{"url", "about:blank"}});
    const std::string target = created["result"].value("targetId", "");
    ASSERT_FALSE(target.empty()) << created.dump() << slurp((scratch / "chromium.log").string());
    json attached = b.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    const std::string s = attached["result"].value("sessionId", "");
    ASSERT_FALSE(s.empty()) << attached.dump();
    for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"})
        b.call(domain, json::object(), s);

    b.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}}, s);
    // The first sample on the page, then a later one within 3 s of it.
    json first;
    ASSERT_TRUE(eventually(
        [&] {
            return (first = evaluate(b, s, "document.getElementById('updated').dataset.sample"))
                .is_string();
        },
        10s));
    const auto shown = Clock::now();
    json latest = first;
    while (Clock::now() - shown < 3s && latest == first) {
        std::this_thread::sleep_for(100ms);
        latest = evaluate(b, s, "document.getElementById('updated').dataset.sample");
    }
    EXPECT_NE(latest, first) << "the page showed no newer sample within 3 s";
    EXPECT_LT(Clock::now() - shown, 3s);

    // The machine's figures and its apps, as the API has them.
    EXPECT_EQ(evaluate(b, s, "document.getElementById('fig-memory').textContent"), "3.6 GB");
    EXPECT_EQ(evaluate(b, s, "document.getElementById('fig-battery').textContent"), "73%");
    EXPECT_THAT(
        evaluate(b, s, "document.getElementById('problems').textContent").get<std::string>(),
        ::testing::HasSubstr("Memory pressure is elevated"));
    const json names = evaluate(b, s,
                                "[...document.querySelectorAll('#apps tbody tr "
                                "td:first-child')].map(td => td.textContent)");
    EXPECT_THAT(names, ::testing::Contains("python3.11"));
    // Sorting by memory asks the server for that ranking.
    evaluate(b, s, "document.querySelector('th[data-metric=memory]').click()");
    EXPECT_TRUE(eventually(
        [&] {
            return evaluate(b, s, "document.querySelector('th.sorted').dataset.metric") == "memory";
        },
        5s));
    EXPECT_EQ(evaluate(b, s, "document.querySelector('#apps tbody tr td').textContent"),
              "python3.11");
    ASSERT_TRUE(screenshot(b, s, fs::path(VELKO_BIN) / "serve-page.png"));

    // A phone's width: nothing wider than the screen but the app table, which scrolls in its box.
    b.call("Emulation.setDeviceMetricsOverride",
           {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 2}, {"mobile", true}}, s);
    b.drain(1500ms);
    EXPECT_LE(evaluate(b, s, "document.documentElement.scrollWidth").get<int>(), 390);
    ASSERT_TRUE(screenshot(b, s, fs::path(VELKO_BIN) / "serve-page-phone.png"));

    b.drain(200ms);
    std::vector<std::string> complaints;
    for (const auto& e : b.events) {
        const std::string method = e.value("method", "");
        if (method == "Runtime.exceptionThrown") complaints.push_back(e.dump());
        if (method == "Runtime.consoleAPICalled" && e["params"].value("type", "") == "error")
            complaints.push_back(e.dump());
        if (method == "Log.entryAdded" && e["params"]["entry"].value("level", "") == "error")
            complaints.push_back(e.dump());
    }
    EXPECT_THAT(complaints, ::testing::IsEmpty());
}

}  // namespace
}  // namespace velko::e2e
