// velko serve: one sampler and an HTTP server over its latest results: Prometheus
// metrics at /metrics, the --json documents under /api/v1/, and a live page at /.
// Nothing over HTTP changes the machine.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Checks.hpp"
#include "Command.hpp"
#include "ServeHttp.hpp"
#include "ServeRoutes.hpp"
#include "ServeStart.hpp"
#include "ServeTally.hpp"
#include "TextOutput.hpp"
#include "WatchLoop.hpp"
#include "WebAssets.hpp"
#include "velko/Agents.hpp"
#include "velko/HelperClient.hpp"
#include "velko/History.hpp"
#include "velko/Models.hpp"
#include "velko/Monitor.hpp"
#include "velko/Paths.hpp"
#include "velko/Queries.hpp"
#include "velko/Serve.hpp"

namespace velko::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex logMutex;

// One line on standard error per start, stop and error.
void log(const std::string& line) {
    std::lock_guard lock(logMutex);
    std::cerr << "velko serve: " << line << '\n' << std::flush;
}

double monotonic() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

using Options = ServeOptions;

[[noreturn]] void usage(const std::string& message) {
    throw CLI::ValidationError("velko serve", message);
}

std::string readToken(const std::string& path) {
    TokenFile file = readTokenFile(path);
    if (file.problem) usage(*file.problem);
    if (file.warning) log(*file.warning);
    return file.token;
}

// The latest results every request reads; replaced whole, never changed in place.
class Published {
public:
    std::shared_ptr<const serve::State> get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set(std::shared_ptr<const serve::State> s) {
        std::lock_guard lock(mutex_);
        state_ = std::move(s);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const serve::State> state_ = std::make_shared<serve::State>();
};

// What is read less often than the machine: the helper, tokens and plan limits.
struct Extras {
    std::mutex mutex;
    ServeExtras latest;
};

// Sleeps until `deadline` or until stopped; true when stopped.
class Stopper {
public:
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return stopped_; });
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

void extrasLoop(Extras& extras, Stopper& stopper) {
    Clock::time_point nextHelper{}, nextTokens{}, nextLimits{};
    while (true) {
        const auto now = Clock::now();
        if (now >= nextHelper) {
            const bool up = HelperClient::isRunning();
            auto charge = up ? HelperClient::charge() : std::nullopt;
            std::lock_guard lock(extras.mutex);
            extras.latest.helperChecked = true;
            extras.latest.helperUp = up;
            extras.latest.charge = std::move(charge);
            nextHelper = now + std::chrono::seconds(10);
        }
        if (now >= nextTokens) {
            auto claude = Agents::claudeTokensToday(Agents::claudeConfigDirs());
            auto codex = Agents::codexTokensToday();
            std::lock_guard lock(extras.mutex);
            extras.latest.tokensRead = true;
            extras.latest.claudeTokens = std::move(claude);
            extras.latest.codexTokens = std::move(codex);
            nextTokens = now + std::chrono::seconds(60);
        }
        if (now >= nextLimits) {
            auto claude = Agents::claudeLimitsAsync();
            auto codex = Agents::codexLimitsAsync();
            std::vector<PlanLimit> limits = claude.get();
            for (auto& l : codex.get()) limits.push_back(std::move(l));
            std::lock_guard lock(extras.mutex);
            extras.latest.limitsRead = true;
            extras.latest.limits = std::move(limits);
            nextLimits = now + std::chrono::seconds(300);
        }
        if (stopper.waitUntil(std::min({nextHelper, nextTokens, nextLimits}))) return;
    }
}

void samplerLoop(const Options& options, const Context& ctx, HistoryStore& store,
                 Published& published, Extras& extras, Stopper& stopper) {
    Monitor monitor;
    ServeTally tally(static_cast<size_t>(options.topApps));
    // The first tick only gives the rates a starting point (as warmSample does for the
    // commands): it is neither served nor recorded.
    monitor.sample(true);
    auto last = Clock::now();
    TickSchedule ticks(secondsAsDuration(options.interval), last);
    while (!stopper.waitUntil(ticks.next())) {
        const auto began = Clock::now();
        ServeTick tick;
        tick.snapshot = monitor.sample(true);
        applyDemoData(ctx, monitor, tick.snapshot);
        tick.seconds = std::chrono::duration<double>(began - last).count();
        last = began;
        store.record(tick.snapshot);
        tick.ports = Queries::listeningPorts(monitor.processes());
        tick.agents = Agents::sessions(monitor.processes());
        tick.processes = monitor.processes();
        ServeExtras latest;
        {
            std::lock_guard lock(extras.mutex);
            latest = extras.latest;
        }
        auto st = tally.add(std::move(tick), std::move(latest));
        st->sampleSeconds = std::chrono::duration<double>(Clock::now() - began).count();
        published.set(std::move(st));
        // A tick that took longer than the interval: the next one follows a full step later.
        ticks.advance(Clock::now());
    }
}

// The request as the routes read it.
serve_routes::Request requestOf(const httplib::Request& req) {
    serve_routes::Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.headerCount = req.headers.size();
    r.accept = req.get_header_value("Accept");
    r.authorization = req.get_header_value("Authorization");
    return r;
}

// The reply's body is moved into the response (a scrape's document, a page file), not
// copied as set_content would.
void send(httplib::Response& res, serve_routes::Reply&& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    res.body = std::move(reply.body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", reply.contentType);
}

void routes(GuardedServer& svr, const Published& published, HistoryStore& store,
            const std::string& token) {
    svr.set_default_headers(
        {serve_routes::defaultHeaders().begin(), serve_routes::defaultHeaders().end()});
    svr.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
        if (auto refused = serve_routes::refusal(requestOf(req), token)) {
            send(res, std::move(*refused));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 404 || res.status == 400)
            res.set_content(serve_routes::errorBody(res.status), "application/json; charset=utf-8");
    });
    svr.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log("error answering " + req.path + ": " + what);
            res.status = 500;
            res.set_content(serve_routes::errorBody(500), "application/json; charset=utf-8");
        });

    static const serve_routes::Routes table({
        {"/", web::indexHtml, "text/html; charset=utf-8"},
        {"/app.js", web::appJs, "text/javascript; charset=utf-8"},
        {"/style.css", web::styleCss, "text/css; charset=utf-8"},
    });
    for (const auto& path : table.paths())
        svr.Get(path, [&published, &store](const httplib::Request& req, httplib::Response& res) {
            const double started = monotonic();
            const auto st = published.get();
            send(res, table.answer(requestOf(req), {*st, &store, currentInstant(), started}));
        });
}

void run(const Options& options, const Context& ctx) {
    const ServeStartCheck check = checkServeOptions(options);
    if (!check.address) usage(check.problem);
    const serve::ListenAddress& address = *check.address;
    const std::string token =
        options.tokenFile.empty() ? std::string() : readToken(options.tokenFile);

    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string dbPath = options.db.empty() ? HistoryStore::defaultPath() : options.db;
    HistoryStore store(dbPath);
    if (!store.isOpen()) throw Failure("Cannot open the history database " + dbPath + ".");

    GuardedServer svr{ConnectionRules{}};
    Published published;
    routes(svr, published, store, token);
    if (!svr.bind_to_port(address.host, address.port)) {
        const int err = errno;
        log("cannot listen on " + options.listen + ": " +
            (err ? std::strerror(err) : "the address is not available"));
        throw Failure("velko serve: cannot listen on " + options.listen);
    }
    svr.widenBacklog(1024);

    Extras extras;
    Stopper stopper;
    std::thread sampler([&] { samplerLoop(options, ctx, store, published, extras, stopper); });
    std::thread helpers([&] { extrasLoop(extras, stopper); });
    std::thread listener([&] {
        if (!svr.listen_after_bind()) log("error: the listening socket failed");
    });
    log(startedLine(address, options.interval, dbPath, !token.empty()));

    int sig = 0;
    while (sigwait(&stopSet, &sig) != 0) {
    }
    svr.stop();
    stopper.stop();
    listener.join();
    sampler.join();
    helpers.join();
    store.flush();
    log(stoppedLine(sig));
}

static Registrar reg{
    1060, [](CLI::App& root, Context& ctx) {
        static Options options;
        auto* sub = root.add_subcommand(
            "serve", "Serve Prometheus metrics, the JSON API and a live web page");
        sub->add_option("--listen", options.listen, "Address and port to listen on")
            ->capture_default_str();
        sub->add_option("--interval", options.interval,
                        "Seconds between samples (more than 0, at most 86400)")
            ->capture_default_str()
            ->check(CLI::Validator([](std::string& text) { return serveIntervalProblem(text); },
                                   "SECONDS"));
        sub->add_option("--db", options.db,
                        "History database to record into and chart from (default " +
                            paths::userDataDirectory() + "/history.sqlite)");
        sub->add_option("--token-file", options.tokenFile,
                        "File holding the bearer token every request must carry");
        sub->add_flag("--insecure-listen", options.insecureListen,
                      "Allow listening beyond loopback without a token");
        sub->add_option("--top-apps", options.topApps,
                        "Apps shown on their own per app metric; the rest are \"other\"")
            ->capture_default_str();
        sub->callback([&ctx] { run(options, ctx); });
    }};

}  // namespace
}  // namespace velko::cli
