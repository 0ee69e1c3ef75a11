// velko serve scraped by a real Prometheus server on loopback, and its exposition
// checked by promtool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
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

// Each test runs its own server over recorded proc and sys trees, so its figures can be compared
// with a second reading. The fixture sets the environment before it starts anything, and the
// server and the later command-line runs work from those same trees. One test lets Prometheus
// scrape the server, then compares instant query results with the JSON of the status and top
// commands. The other fetches the metrics page directly in both formats and passes the plain text
// one to promtool.
bool installed(const char* program) { return ::access(program, X_OK) == 0; }

class ServeWithPrometheus : public ::testing::Test {
protected:
    // The process id keeps parallel test processes apart, but tests within one process share this
    // path, so it is emptied both before and after each test.
    fs::path scratch =
        fs::temp_directory_path() / ("velko-serve-prom-" + std::to_string(::getpid()));
    int servePort = 0, promPort = 0;
    std::unique_ptr<Process> serve, prometheus;

    void SetUp() override {
        fs::remove_all(scratch);
        fs::create_directories(scratch / "home");
        ::setenv("VELKO_PROC_ROOT", VELKO_FIXTURES "/linux/serve-desk/proc", 1);
        ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/laptop-discharging/sys", 1);
        ::setenv("HOME", (scratch / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "home/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch / "home/cache").c_str(), 1);
        servePort = freePort();
        serve = std::make_unique<Process>(
            VELKO_BIN "/velko",
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + std::to_string(servePort),
                                     "--db", (scratch / "history.sqlite").string()},
            (scratch / "serve.out").string(), (scratch / "serve.err").string());
        // Constructing the process does not show that it is listening, so this polls until a
        // scrape succeeds. A failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(
            eventually([&] { return get(servePort, "/metrics", "", 2s).status == 200; }, 15s))
            << slurp((scratch / "serve.err").string());
    }
    void TearDown() override {
        // The scraper stops before its target. Either pointer may be null, as when a test never
        // starts Prometheus, and both processes are waited for before their directory is deleted.
        for (auto* p : {prometheus.get(), serve.get()})
            if (p) {
                p->signal(SIGTERM);
                p->wait(15s);
            }
        for (const char* v :
             {"VELKO_PROC_ROOT", "VELKO_SYS_ROOT", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(v);
        fs::remove_all(scratch);
    }

    // The values of an instant query, by the series' labels as compact JSON.
    std::map<std::string, double> query(const std::string& promql) {
        Reply r = get(promPort, "/api/v1/query?query=" + encode(promql), "", 5s);
        std::map<std::string, double> out;
        // With exceptions off, a body that is not JSON parses to a discarded value, which is no
        // object. A query made while Prometheus is still starting therefore gives an empty map and
        // can be retried.
        auto doc = json::parse(r.body, nullptr, false);
        if (!doc.is_object() || doc.value("status", "") != "success") return out;
        // A sample is a pair of timestamp and quoted number: metric {"job":"velko"} with value
        // [1700000000,"1"] is stored as 1.0 under the key {"job":"velko"}.
        for (const auto& series : doc["data"]["result"])
            out[series["metric"].dump()] = std::stod(series["value"][1].get<std::string>());
        return out;
    }
};

TEST_F(ServeWithPrometheus, ScrapedSeriesAgreeWithTheStatusCommand) {
    ASSERT_TRUE(installed("/usr/bin/prometheus"))
        << "prometheus is not installed (scripts/install-deps)";
    promPort = freePort();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Prometheus reads it. The scrape timeout may not exceed the interval.
    std::ofstream(scratch / "prometheus.yml") << "global:\n"
                                                 "  scrape_interval: 1s\n"
                                                 "  scrape_timeout: 1s\n"
                                                 "scrape_configs:\n"
                                                 "  - job_name: velko\n"
                                                 "    static_configs:\n"
                                                 "      - targets: ['127.0.0.1:"
                                              << servePort << "']\n";
    prometheus = std::make_unique<Process>(
        "/usr/bin/prometheus",
        std::vector<std::string>{"--config.file=" + (scratch / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (scratch / "tsdb").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(promPort),
                                 "--log.level=warn"},
        (scratch / "prom.out").string(), (scratch / "prom.err").string());
    ASSERT_TRUE(prometheus->started());

    // A few scrapes in, the target is up.
    ASSERT_TRUE(eventually(
        [&] {
            auto up = query("up{job=\"velko\"}");
            // The size is tested first because the map is empty until the first scrape is stored,
            // and begin() must not be dereferenced then.
            return up.size() == 1 && up.begin()->second == 1;
        },
        30s))
        << slurp((scratch / "prom.err").string());
    ASSERT_TRUE(eventually(
        [&] { return query("count_over_time(up{job=\"velko\"}[1m])").begin()->second >= 3; }, 15s));

    // The recorded machine holds still, so what Prometheus stored is what the command says.
    auto r = run(VELKO_BIN "/velko", {"--json", "status"}, scratch.string(), 30s);
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    const json status = json::parse(r.out);
    // A missing series yields NaN, which equals nothing and is near nothing, so the caller's
    // comparison fails as well as the size check.
    auto one = [&](const std::string& promql) {
        auto v = query(promql);
        EXPECT_EQ(v.size(), 1u) << promql;
        return v.empty() ? std::nan("") : v.begin()->second;
    };
    EXPECT_EQ(one("velko_memory_used_bytes"), status["memory"]["used"].get<double>());
    EXPECT_EQ(one("velko_memory_total_bytes"), status["memory"]["total"].get<double>());
    EXPECT_EQ(one("velko_swap_used_bytes"), status["memory"]["swap"].get<double>());
    // The metric is a fraction and the command prints a percentage: 0.3748 becomes 37.48, which
    // passes against 37.5 because 0.02 is within the tolerance.
    EXPECT_NEAR(one("velko_cpu_usage_ratio") * 100, status["cpu"]["percent"].get<double>(), 0.05);
    EXPECT_NEAR(one("velko_load1"), status["cpu"]["load"][0].get<double>(), 0.05);
    EXPECT_EQ(one("velko_processes"), status["processes"].get<double>());
    EXPECT_EQ(one("velko_battery_charge_ratio") * 100, status["battery"]["percent"].get<double>());
    EXPECT_EQ(one("velko_problem{kind=\"memory_pressure\"}"), 1);
    // An inactive problem must still be exported as 0, since one() fails on an absent series.
    EXPECT_EQ(one("velko_problem{kind=\"cpu_busy\"}"), 0);

    // Per app: each app's memory as the top command lists it, and nothing in "other".
    auto top =
        run(VELKO_BIN "/velko", {"--json", "top", "--metric", "memory"}, scratch.string(), 30s);
    ASSERT_EQ(top.status, std::optional<int>(0)) << top.err;
    const json rows = json::parse(top.out);
    // Matching counts show that top left no app out, which the checks on "other" and on the series
    // total below rely on.
    ASSERT_EQ(rows.size(), status["apps"].get<size_t>());
    for (const auto& row : rows)
        EXPECT_EQ(one("velko_app_memory_bytes{app=\"" + row["name"].get<std::string>() + "\"}"),
                  row["memory"].get<double>())
            << row.dump();
    EXPECT_EQ(one("velko_app_memory_bytes{app=\"other\"}"), 0);
    // One series for each listed app plus one more, as with "other" above: 12 rows require 13
    // series.
    EXPECT_EQ(query("velko_app_cpu_seconds_total").size(), rows.size() + 1);
}

TEST_F(ServeWithPrometheus, PromtoolAcceptsBothExpositions) {
    ASSERT_TRUE(installed("/usr/bin/promtool"))
        << "promtool is not installed (scripts/install-deps)";
    Reply text = get(servePort, "/metrics");
    ASSERT_EQ(text.status, 200);
    EXPECT_EQ(text.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    std::ofstream(scratch / "metrics.txt") << text.body;
    // promtool reads the metrics from standard input, so a shell is needed for the redirection.
    auto check =
        run("/bin/sh",
            {"-c", "/usr/bin/promtool check metrics < " + (scratch / "metrics.txt").string()},
            scratch.string(), 30s);
    EXPECT_EQ(check.status, std::optional<int>(0)) << check.out << check.err;
    // Output is checked besides the exit status, so a message printed with status 0 fails too.
    EXPECT_EQ(check.out + check.err, "") << "promtool found lint problems";

    // OpenMetrics has no q value and so counts as 1, ahead of plain text at 0.5.
    Reply om = get(servePort, "/metrics",
                   "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n");
    ASSERT_EQ(om.status, 200);
    EXPECT_EQ(om.headers["content-type"],
              "application/openmetrics-text; version=1.0.0; charset=utf-8");
    // OpenMetrics requires this closing marker, so a body cut short would fail here.
    EXPECT_TRUE(om.body.ends_with("# EOF\n"));
    // In OpenMetrics the TYPE line names the counter without the _total suffix that its sample
    // carries.
    EXPECT_THAT(om.body,
                ::testing::HasSubstr("# TYPE velko_samples counter\nvelko_samples_total "));
}

}  // namespace
}  // namespace velko::e2e
