// Today's Claude Code token usage over large generated transcripts: the first read of
// fresh transcripts (in the page cache), and a later call after 1 MB was appended.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Agents/TokenState.hpp"
#include "velko/Agents.hpp"

namespace {

namespace fs = std::filesystem;

// Builds JSON Lines transcripts in a temporary folder and times claudeTokensToday over them.
// transcriptLines makes the text, Transcripts writes it to numbered files and owns the folder, and
// the timed loops change those files only while the clock is paused. The first benchmark renames
// every file before each call. The other two append to the last file, one counting with the state
// left in memory, the other after resetting it and loading a cache file. All three count once
// before their loops, which keeps that call out of the timings.
std::string stampNow() {
    // One second back, so the fixed .123 fraction cannot put the stamp in the future: at
    // 12:00:05.050 it reads 12:00:04.123.
    time_t t = ::time(nullptr) - 1;
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123Z", &utc);
    return buf;
}

// About 1.2 KB per line: a third assistant lines with usage (each reply written as two
// lines that repeat its ids), some decoys holding a "usage" key outside the message,
// the rest user and tool lines.
std::string transcriptLines(size_t bytes) {
    const std::string stamp = stampNow();
    std::string filler;
    static const char* const words[] = {"the ",   "build ",     "fails ", "because ",
                                        "usage ", "of ",        "stale ", "headers ",
                                        "in ",    "src/core; ", "retry ", "with "};
    for (size_t w = 0; filler.size() < 760; w = (w * 7 + 3) % 12) filler += words[w];
    const std::string head =
        R"({"parentUuid":"4f1c2a9e-0b7d-4c55-9a51-6d2f0e1b3c77","isSidechain":false,)"
        R"("userType":"external","cwd":"/home/dev/projects/shop","sessionId":)"
        R"("0b6e2f4a-1c3d-4e5f-8a9b-c0d1e2f3a4b5","version":"1.0.0","gitBranch":"main",)";
    static uint64_t replies = 0;  // every reply of every transcript has its own ids
    std::string out;
    // The loop checks the size before it adds a line, so the text can run past `bytes` by part of
    // a line; the extra 2,048 leaves room for that.
    out.reserve(bytes + 2048);
    for (size_t i = 0; out.size() < bytes; ++i) {
        const std::string id = std::to_string(i % 6 == 0 ? ++replies : replies);
        out += head;
        switch (i % 6) {
            // Both lines of a reply carry the same usage, so adding up lines instead of distinct
            // ids would count each reply twice.
            case 0:
            case 3:
                out +=
                    R"("type":"assistant","timestamp":")" + stamp + R"(","message":{"id":"msg_)" +
                    id +
                    R"(","type":"message","role":"assistant","model":"claude-sonnet-4",)"
                    R"("content":[{"type":"text","text":")" +
                    filler +
                    R"("}],"stop_reason":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":1200,)"
                    R"("cache_read_input_tokens":24000,"output_tokens":310,"service_tier":"standard"}},)"
                    R"("requestId":"req_)" +
                    id + R"(","uuid":"a1b2c3d4-e5f6-4789-a0b1-c2d3e4f5a6b7"})";
                break;
            case 1:
                out += R"("type":"summary","timestamp":")" + stamp + R"(","note":")" + filler +
                       R"(","usage":{"input_tokens":1,"output_tokens":1}})";
                break;
            default:
                out +=
                    R"("type":"user","timestamp":")" + stamp +
                    R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
                    R"("content":")" +
                    filler + filler.substr(0, 60) + R"("}]},"uuid":"b1"})";
                break;
        }
        out += '\n';
    }
    return out;
}

struct Transcripts {
    fs::path configDir;
    std::vector<fs::path> files;
    // Size as the constructor wrote it; later appends are not added.
    size_t bytes = 0;
    int generation = 0;

    Transcripts(size_t totalBytes, size_t perFile) {
        // Under $TMPDIR when set (the transcripts take a few hundred MB).
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the string must
        // be writable.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-agents-bench-XXXXXX";
        configDir = ::mkdtemp(tmpl.data());
        // Generated once and written to each file, so the files start with equal text and equal
        // ids.
        const std::string text = transcriptLines(perFile);
        // Writes whole files until the total is reached: for 200 MB in files of 25 MB, seven fall
        // short and the eighth ends the loop.
        for (size_t done = 0; done < totalBytes; done += text.size()) {
            fs::path p =
                configDir / "projects/p" / ("t" + std::to_string(files.size()) + "-0.jsonl");
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << text;
            files.push_back(p);
            bytes += text.size();
        }
    }
    ~Transcripts() {
        // With an error code, a failed clean-up does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(configDir, ec);
    }
    // New names make the transcripts fresh to the reader; the data stays cached.
    void renew() {
        // The generation is part of the name: t0-0.jsonl becomes t0-1.jsonl, then t0-2.jsonl, so
        // no name comes back. `files` must follow each rename, as the next one starts from it.
        ++generation;
        for (size_t i = 0; i < files.size(); ++i) {
            fs::path next = files[i].parent_path() /
                            ("t" + std::to_string(i) + "-" + std::to_string(generation) + ".jsonl");
            fs::rename(files[i], next);
            files[i] = next;
        }
    }
};

void BM_ClaudeTokensFirstCall(benchmark::State& state) {
    Transcripts t(static_cast<size_t>(state.range(0)) << 20, size_t{25} << 20);
    const std::vector<std::string> dirs{t.configDir.string()};
    benchmark::DoNotOptimize(velko::Agents::claudeTokensToday(dirs));  // warm the page cache
    int64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.renew();
        state.ResumeTiming();
        auto result = velko::Agents::claudeTokensToday(dirs);
        total = result.empty() ? 0 : result.begin()->second.total();
        benchmark::DoNotOptimize(total);
    }
    // A reader that found nothing would look very fast; an empty result leaves the total at 0 and
    // is reported as an error.
    if (total == 0) state.SkipWithError("no tokens counted");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(t.bytes));
}
// Arguments are megabytes: 50 gives two files and 200 gives eight.
BENCHMARK(BM_ClaudeTokensFirstCall)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ClaudeTokensAfterAppend(benchmark::State& state) {
    Transcripts t(size_t{200} << 20, size_t{25} << 20);
    const std::vector<std::string> dirs{t.configDir.string()};
    benchmark::DoNotOptimize(velko::Agents::claudeTokensToday(dirs));
    const std::string more = transcriptLines(size_t{1} << 20);
    for (auto _ : state) {
        state.PauseTiming();
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the clock resumes. The file grows by this same text on every iteration.
        std::ofstream(t.files.back(), std::ios::binary | std::ios::app) << more;
        state.ResumeTiming();
        benchmark::DoNotOptimize(velko::Agents::claudeTokensToday(dirs));
    }
    // Counts only the appended text, so the rate is for new data and leaves out the 200 MB already
    // there.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(more.size()));
}
BENCHMARK(BM_ClaudeTokensAfterAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a one-shot run does after 1 MB was appended: take the saved read state, count,
// save the state again (process start-up and the config-folder scan excluded).
void BM_TokensNextRunAfterAppend(benchmark::State& state) {
    Transcripts t(size_t{200} << 20, size_t{1} << 20);
    const std::vector<std::string> dirs{t.configDir.string()};
    // Inside the temporary folder, so the cache is removed together with the transcripts.
    const std::string cache = (t.configDir / "cache/tokens.cache").string();
    velko::agents::resetTokenState();
    benchmark::DoNotOptimize(velko::Agents::claudeTokensToday(dirs));
    if (!velko::Agents::saveTokenCache(cache)) state.SkipWithError("cache not written");
    const std::string more = transcriptLines(size_t{1} << 20);
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(t.files.back(), std::ios::binary | std::ios::app) << more;
        // Clears the state in memory, so the cache file has to supply it as it would in a new
        // process.
        velko::agents::resetTokenState();
        state.ResumeTiming();
        if (!velko::Agents::loadTokenCache(cache)) state.SkipWithError("cache not taken");
        benchmark::DoNotOptimize(velko::Agents::claudeTokensToday(dirs));
        // Part of the timed work, and needed by the next iteration, which loads this state and so
        // has one new megabyte to read.
        velko::Agents::saveTokenCache(cache);
    }
}
BENCHMARK(BM_TokensNextRunAfterAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
