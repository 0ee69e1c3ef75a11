// Matching filter queries against a large process list, as the find command and the
// process table do on every refresh. Targets: a three-term query without a pattern
// (text, comparison, user) over 10,000 processes in under 2 ms; with a pattern term
// in under 10 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velko/Filter.hpp"

namespace {

// Times filter queries over a synthetic process list that is the same on every run. makeRows
// derives each field from the row index, rows() keeps the 10,000 results for all the benchmarks,
// and makePorts gives some of their pids listening ports. Each benchmark passes one query text to
// matchAll, which parses it and tests every row per iteration, then reports how many matched.
struct Row {
    velko::ProcessSample process;
    std::string appName;
};

std::vector<Row> makeRows(size_t count) {
    static const char* apps[] = {"Google Chrome",  "Safari", "Xcode",  "Terminal",
                                 "Code Helper",    "Slack",  "Finder", "WindowServer",
                                 "Docker Desktop", "zsh"};
    static const char* names[] = {"Google Chrome Helper (Renderer)",
                                  "com.apple.WebKit.WebContent",
                                  "SourceKitService",
                                  "login",
                                  "Code Helper (Plugin)",
                                  "Slack Helper",
                                  "Finder",
                                  "WindowServer",
                                  "com.docker.backend",
                                  "zsh"};
    static const char* users[] = {"ann", "root", "_windowserver", "ann", "ann"};
    std::vector<Row> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        velko::ProcessSample p;
        p.pid = static_cast<int32_t>(100 + i);
        p.ppid = 1;
        // Index 1 in each five is "root" in `users`, so uid 0 goes with that name.
        p.uid = (i % 5 == 1) ? 0 : 501;
        p.user = users[i % 5];
        p.name = names[i % 10];
        p.path =
            std::string("/Applications/") + apps[i % 10] + ".app/Contents/MacOS/" + names[i % 10];
        // Spreads CPU over 0 to 99.75 in quarter steps: row 4 gets 148 / 4 = 37, row 11 gets 7 / 4
        // = 1.75.
        p.cpu = static_cast<double>((i * 37) % 400) / 4.0;
        p.memory = (i * 7919) % 2'000'000'000ULL;
        p.threads = 4;
        p.startTime = 1'700'000'000.0 - static_cast<double>(i);
        p.responsiblePid = p.pid;
        rows.push_back({std::move(p), apps[i % 10]});
    }
    return rows;
}

const std::vector<Row>& rows() {
    // Built on the first call, which matchAll makes before its timed loop.
    static const std::vector<Row> r = makeRows(10'000);
    return r;
}

velko::PortsMap makePorts() {
    velko::PortsMap ports;
    // Covers the pids of the 10,000 rows, 100 to 10,099. Every 97th gets both ports, 104 processes
    // in all; the rest have no entry.
    for (int32_t pid = 100; pid < 10'100; pid += 97) ports[pid] = {3000, 8080};
    return ports;
}

void matchAll(benchmark::State& state, const char* text) {
    const auto& all = rows();
    const velko::PortsMap ports = makePorts();
    size_t matched = 0;
    for (auto _ : state) {
        velko::FilterQuery query(text);  // parsed (and any pattern compiled) once per query
        // Reset per pass, so the counter shows the matches of one pass and not a sum over
        // iterations.
        matched = 0;
        for (const auto& row : all)
            if (query.matches(row.process, row.appName, ports)) ++matched;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["processes"] = static_cast<double>(all.size());
    state.counters["matched"] = static_cast<double>(matched);
}

void BM_Filter_TextCompareUser(benchmark::State& state) {
    // Row 4 has all three: the name "Code Helper (Plugin)", CPU 37 and user ann.
    matchAll(state, "helper cpu>10 user:ann");
}
void BM_Filter_RegexCompare(benchmark::State& state) {
    // The pattern wants a closing parenthesis at the end, as in "Code Helper (Plugin)"; "Slack
    // Helper" has none.
    matchAll(state, "/helper \\(.*\\)$/ cpu>10");
}
void BM_Filter_RegexOnly(benchmark::State& state) { matchAll(state, "/^(google|slack)/"); }
// 8080 is a port from makePorts and also the pid of row 7,980.
void BM_Filter_NumberText(benchmark::State& state) { matchAll(state, "8080"); }

}  // namespace

BENCHMARK(BM_Filter_TextCompareUser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filter_RegexCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filter_RegexOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filter_NumberText)->Unit(benchmark::kMillisecond);
