// Today's token usage from Claude Code transcripts and Codex session logs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Agents/AgentsInternal.hpp"
#include "Agents/LogFiles.hpp"
#include "Agents/TokenState.hpp"
#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// 2025-03-07 10:00 in a zone two hours east of UTC: the local day began at
// 2025-03-06T22:00:00Z.
constexpr Instant morning = 1741334400.0;  // 2025-03-07T08:00:00Z
constexpr Instant localMidnight = 1741298400.0;
const char* const zone = "XST-2";

void write(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | mode);
    out << text;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void setMtime(const fs::path& p, Instant t) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string line(const std::string& stamp, const std::string& model, int in, int out) {
    return R"({"type":"assistant","timestamp":")" + stamp + R"(","message":{"model":")" + model +
           R"(","usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
           std::to_string(out) + "}}}";
}

class AgentsTokens : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        ::setenv("TZ", zone, 1);
        ::tzset();
        char tmpl[] = "/tmp/velko-agents-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    std::string claudeDir() const { return (home_ / ".claude").string(); }

    std::shared_ptr<fakes::FakeClock> clock_ = std::make_shared<fakes::FakeClock>(morning);
    platform::ScopedSystem system_{[this](platform::System& s) { s.clock = clock_; }};
    fs::path home_;
    std::optional<std::string> savedTz_;
};

TEST_F(AgentsTokens, CountsTodaysQualifyingLinesOfRecentTranscripts) {
    const fs::path dir = home_ / ".claude";
    fs::copy(fs::path(VELKO_FIXTURES) / "agents/claude-day", dir, fs::copy_options::recursive);
    const fs::path project = dir / "projects/-home-dev-shop";
    for (const char* name : {"session-a.jsonl", "subagents/agent-1.jsonl", "notes.json"})
        setMtime(project / name, morning - 60);
    // Written to today, but last modified before local midnight: not opened.
    setMtime(project / "stale.jsonl", localMidnight - 1);

    auto result = Agents::claudeTokensToday({claudeDir()}, home_.string());

    // Lines before local midnight, without a message usage object, malformed, not an
    // object, followed by other text, or unterminated at the end do not count; the
    // line repeated with the same message and request id counts once; non-integer
    // counts are 0; no model is "unknown".
    TokenUsage expected;
    expected.input = 10 + 1 + 0 + 100 + 7;
    expected.output = 20 + 2 + 0 + 3;
    expected.cacheRead = 300 + 3 + 4;
    expected.cacheWrite = 40;
    expected.byModel = {
        {"claude-sonnet-4", 374}, {"unknown", 6}, {"claude-opus-4", 100}, {"claude-haiku", 10}};
    ASSERT_EQ(result.size(), 1u);
    ASSERT_TRUE(result.count("Claude"));
    EXPECT_EQ(result["Claude"], expected);
    EXPECT_EQ(result["Claude"].total(), 490);
}

// The lines of a recorded transcript, each with its newline.
std::vector<std::string> fixtureLines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    return lines;
}

TEST_F(AgentsTokens, CountsEachReplyOnceAcrossItsLinesTranscriptsAndReads) {
    // One reply is written as three lines (thinking, text, tool use), the first two
    // while its output was still streaming; the session is later resumed into a new
    // transcript that copies the earlier lines before its own.
    const fs::path recorded =
        fs::path(VELKO_FIXTURES) / "agents/claude-resumed-session/projects/-home-dev-shop";
    const fs::path project = home_ / ".claude/projects/-home-dev-shop";
    const std::string original = "0b6e2f4a-1c3d-4e5f-8a9b-c0d1e2f3a4b5.jsonl";
    const std::string resumed = "7c9d8e1f-2a3b-4c5d-9e6f-a7b8c9d0e1f2.jsonl";
    const auto lines = fixtureLines(recorded / original);
    ASSERT_EQ(lines.size(), 6u);
    const std::string dir = claudeDir();
    const std::string sonnet = "claude-sonnet-4-20250514";

    // The question and the reply's first, partial line.
    write(project / original, lines[0] + lines[1]);
    TokenUsage partial = Agents::claudeTokensToday({dir}, home_.string())["Claude"];
    EXPECT_EQ(partial, (TokenUsage{4, 8, 13208, 2381, {{sonnet, 15601}}}));

    // The rest of the session: the reply's final line replaces the partial one, and
    // the next reply adds its own.
    std::string rest;
    for (size_t i = 2; i < lines.size(); ++i) rest += lines[i];
    write(project / original, rest, std::ios::app);
    TokenUsage whole = Agents::claudeTokensToday({dir}, home_.string())["Claude"];
    EXPECT_EQ(whole,
              (TokenUsage{4 + 6, 412 + 96, 13208 + 15589, 2381 + 530, {{sonnet, 16005 + 16221}}}));

    // The resumed transcript: its copies add nothing, its new reply counts once, and
    // a line that names no reply counts as it is.
    fs::copy_file(recorded / resumed, project / resumed);
    TokenUsage after = Agents::claudeTokensToday({dir}, home_.string())["Claude"];
    EXPECT_EQ(
        after,
        (TokenUsage{133, 578, 44916, 4113, {{sonnet, 49590}, {"claude-3-5-haiku-20241022", 150}}}));
}

TEST_F(AgentsTokens, ReadsOnlyWhatWasAppendedAndCountsALineOnceItIsComplete) {
    const fs::path file = home_ / ".claude/projects/p/t.jsonl";
    write(file, line("2025-03-07T07:00:00.000Z", "m", 1, 2) + "\n");
    const std::string dir = claudeDir();

    auto first = Agents::claudeTokensToday({dir}, home_.string());
    ASSERT_EQ(first["Claude"].total(), 3);

    // The next line arrives in two writes; half a line counts nothing.
    const std::string next = line("2025-03-07T07:05:00.000Z", "m", 10, 20);
    write(file, next.substr(0, 40), std::ios::app);
    auto opens = agents::logOpenCount();
    EXPECT_EQ(Agents::claudeTokensToday({dir}, home_.string())["Claude"].total(), 3);
    EXPECT_EQ(agents::logOpenCount(), opens + 1);

    write(file, next.substr(40) + "\n", std::ios::app);
    EXPECT_EQ(Agents::claudeTokensToday({dir}, home_.string())["Claude"].total(), 33);

    // Nothing new: the same totals, and the transcript is not opened.
    opens = agents::logOpenCount();
    auto again = Agents::claudeTokensToday({dir}, home_.string());
    EXPECT_EQ(agents::logOpenCount(), opens);
    EXPECT_EQ(again["Claude"].input, 11);
    EXPECT_EQ(again["Claude"].output, 22);
    EXPECT_EQ(again["Claude"].byModel.at("m"), 33);
}

TEST_F(AgentsTokens, StartsAfreshOnANewDayAndKeepsCountsOfAShrunkTranscript) {
    const fs::path file = home_ / ".claude/projects/p/t.jsonl";
    write(file, line("2025-03-07T07:00:00.000Z", "m", 1, 0) + "\n");
    const std::string dir = claudeDir();
    EXPECT_EQ(Agents::claudeTokensToday({dir}, home_.string())["Claude"].input, 1);

    // Truncated and rewritten shorter on the same day: the stored counts stand.
    write(file, "{}\n");
    EXPECT_EQ(Agents::claudeTokensToday({dir}, home_.string())["Claude"].input, 1);

    // Next local day: the file is read from its start again, and only lines stamped
    // after the new midnight count.
    write(file, line("2025-03-07T21:59:00.000Z", "m", 100, 0) + "\n" +
                    line("2025-03-07T22:01:00.000Z", "m", 5, 0) + "\n");
    clock_->set(morning + 86400);
    setMtime(file, morning + 86400 - 60);
    auto next = Agents::claudeTokensToday({dir}, home_.string());
    EXPECT_EQ(next["Claude"].input, 5);
    EXPECT_EQ(next["Claude"].byModel, (std::map<std::string, int64_t>{{"m", 5}}));
}

TEST_F(AgentsTokens, LabelsFoldersAndLeavesOutThoseWithoutTokens) {
    const fs::path workA = home_ / "a/.claude-work";
    const fs::path workB = home_ / "b/.claude-work/";
    const fs::path idle = home_ / ".claude-idle";
    write(home_ / ".claude/projects/p/t.jsonl", line("2025-03-07T07:00:00.000Z", "m", 1, 0) + "\n");
    write(workA / "projects/x/t.jsonl", line("2025-03-07T07:00:00.000Z", "m", 2, 0) + "\n");
    write(workB / "projects/y/t.jsonl", line("2025-03-07T07:00:00.000Z", "m", 3, 0) + "\n");
    write(idle / "projects/z/t.jsonl", line("2025-03-06T07:00:00.000Z", "m", 4, 0) + "\n");

    EXPECT_TRUE(Agents::claudeTokensToday({}, home_.string()).empty());

    auto result = Agents::claudeTokensToday(
        {claudeDir(), workA.string(), workB.string(), idle.string(), (home_ / "missing").string()},
        home_.string());
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result["Claude"].input, 1);
    EXPECT_EQ(result["Claude (.claude-work)"].input, 3);  // the later folder wins
}

TEST_F(AgentsTokens, ConcurrentCallsCountEachLineOnce) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += line("2025-03-07T07:00:00.000Z", "m", 1, 1) + "\n";
    for (int f = 0; f < 4; ++f)
        write(home_ / ".claude/projects/p" / (std::to_string(f) + ".jsonl"), text);
    const std::string dir = claudeDir();

    std::vector<std::map<std::string, TokenUsage>> results(6);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back(
            [&r, &dir, this] { r = Agents::claudeTokensToday({dir}, home_.string()); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.at("Claude").total(), 4 * 2000 * 2);
    EXPECT_EQ(Agents::claudeTokensToday({dir}, home_.string()).at("Claude").total(), 4 * 2000 * 2);
}

TEST_F(AgentsTokens, CodexCountsEachSessionsGrowthTodayWithTheCachedPartApart) {
    struct Case {
        const char* fixture;
        std::vector<const char*> untouchedToday;  // session logs last written before today
        TokenUsage expected;
    };
    const Case cases[] = {
        // Session a: its last event (400 in, 90 of them cached, 45 out); session b: 20
        // in with a cache count that is not a number, 2 out. Files not ending in
        // ".jsonl" and a session of yesterday not written to today are not read.
        {"codex-day",
         {".codex/sessions/2025/03/06/rollout-2025-03-06T20-00-00-c.jsonl"},
         {310 + 20, 45 + 2, 90, 0, {}}},
        // The input count holds the cached part: the four counts add up to the
        // session's own total of 28,139 tokens.
        {"codex-cached-input", {}, {27023 - 22272, 1116, 22272, 0, {}}},
        // Begun yesterday evening and written to after midnight: only what it used since
        // midnight (the last totals less those reported before it); an older session
        // not written to today adds nothing.
        {"codex-session-past-midnight",
         {".codex/sessions/2025/03/05/"
          "rollout-2025-03-05T10-00-00-0199a0a3-1b2c-7d4e-8f5a-6b7c8d9e0f12.jsonl"},
         {(81000 - 66000) - (50000 - 40000), 3500 - 2000, 66000 - 40000, 0, {}}},
    };
    for (const Case& c : cases) {
        const fs::path home = home_ / c.fixture;
        fs::copy(fs::path(VELKO_FIXTURES) / "agents" / c.fixture, home,
                 fs::copy_options::recursive);
        for (const char* file : c.untouchedToday) setMtime(home / file, localMidnight - 3600);
        EXPECT_EQ(Agents::codexTokensToday(home.string()), c.expected) << c.fixture;
    }
    EXPECT_EQ(Agents::codexTokensToday((home_ / "codex-cached-input").string()).total(), 28139);

    // With no session written to today, all zeros.
    clock_->set(morning + 86400);
    EXPECT_EQ(Agents::codexTokensToday((home_ / "codex-day").string()), TokenUsage{});
}

TEST_F(AgentsTokens, CodexReadsOnlyWhatASessionGainedAndKeepsItsStartOfDay) {
    const std::string name =
        ".codex/sessions/2025/03/06/"
        "rollout-2025-03-06T23-10-00-0199a0f1-7e2d-7c3b-9a4f-5e6d7c8b9a01.jsonl";
    fs::copy(fs::path(VELKO_FIXTURES) / "agents/codex-session-past-midnight/.codex",
             home_ / ".codex", fs::copy_options::recursive);
    // The older session's file is new to this copy, but it reports nothing after
    // midnight: it adds nothing.
    EXPECT_EQ(Agents::codexTokensToday(home_.string()).output, 1500);

    auto opens = agents::logOpenCount();
    EXPECT_EQ(Agents::codexTokensToday(home_.string()).output, 1500);
    EXPECT_EQ(agents::logOpenCount(), opens);  // nothing new: nothing opened

    write(
        home_ / name,
        R"({"timestamp":"2025-03-07T07:30:00.000Z","type":"event_msg","payload":{"type":"token_count",)"
        R"("info":{"total_token_usage":{"input_tokens":90000,"cached_input_tokens":70000,"output_tokens":4000}}}})"
        "\n",
        std::ios::app);
    TokenUsage u = Agents::codexTokensToday(home_.string());
    EXPECT_EQ(agents::logOpenCount(), opens + 1);
    EXPECT_EQ(u.output, 4000 - 2000);
    EXPECT_EQ(u.input, (90000 - 70000) - (50000 - 40000));
    EXPECT_EQ(u.cacheRead, 70000 - 40000);
}

// Sets up a day of both agents from the recorded trees: the Claude session before it
// was resumed, and a Codex session.
class AgentsTokenCache : public AgentsTokens {
protected:
    void SetUp() override {
        AgentsTokens::SetUp();
        agents::resetTokenState();
        project_ = home_ / ".claude/projects/-home-dev-shop";
        fs::create_directories(project_);
        fs::copy(recorded_ / original_, project_ / original_);
        fs::copy(fs::path(VELKO_FIXTURES) / "agents/codex-cached-input/.codex", home_ / ".codex",
                 fs::copy_options::recursive);
        cache_ = (home_ / ".cache/velko/tokens.cache").string();
    }
    // Both agents' counts in one value, as one run of the command would see them.
    std::pair<std::map<std::string, TokenUsage>, TokenUsage> count() {
        return {Agents::claudeTokensToday({claudeDir()}, home_.string()),
                Agents::codexTokensToday(home_.string())};
    }

    const fs::path recorded_ =
        fs::path(VELKO_FIXTURES) / "agents/claude-resumed-session/projects/-home-dev-shop";
    fs::path project_;
    const std::string original_ = "0b6e2f4a-1c3d-4e5f-8a9b-c0d1e2f3a4b5.jsonl";
    const std::string resumed_ = "7c9d8e1f-2a3b-4c5d-9e6f-a7b8c9d0e1f2.jsonl";
    std::string cache_;
};

TEST_F(AgentsTokenCache, CarriesOffsetsCountsAndSeenRepliesToTheNextProcess) {
    const auto first = count();
    ASSERT_EQ(first.first.at("Claude").output, 412 + 96);
    ASSERT_TRUE(Agents::saveTokenCache(cache_));

    // A new process: nothing in memory but what the cache holds.
    agents::resetTokenState();
    ASSERT_TRUE(Agents::loadTokenCache(cache_));
    auto opens = agents::logOpenCount();
    EXPECT_EQ(count(), first);
    EXPECT_EQ(agents::logOpenCount(), opens);  // nothing new: no log opened

    // The resumed transcript repeats replies the cache has seen: they add nothing.
    fs::copy(recorded_ / resumed_, project_ / resumed_);
    const auto after = count();
    EXPECT_EQ(agents::logOpenCount(), opens + 1);
    EXPECT_EQ(after.first.at("Claude").output, 412 + 96 + 40 + 30);
    EXPECT_EQ(after.first.at("Claude").total(), 49740);
    EXPECT_EQ(after.second, first.second);
}

TEST_F(AgentsTokenCache, EncodesEveryPartOfTheState) {
    count();
    fs::copy(recorded_ / resumed_, project_ / resumed_);
    count();
    agents::TokenState state;
    {
        std::lock_guard lock(agents::tokenStateLock());
        state = agents::tokenState();
    }
    ASSERT_EQ(state.claude.size(), 1u);
    ASSERT_EQ(state.codex.size(), 1u);
    state.processesLookedAt = morning + 3;
    agents::TokenState decoded;
    ASSERT_TRUE(agents::decodeTokenState(agents::encodeTokenState(state), decoded));
    decoded.generation = state.generation;
    EXPECT_EQ(decoded.dayKey, "2025-03-07");
    EXPECT_EQ(decoded.claude, state.claude);
    EXPECT_EQ(decoded.codex, state.codex);
    EXPECT_EQ(decoded.processesLookedAt, state.processesLookedAt);
}

// A configuration folder found in a session's environment stays counted after the
// session ends, and the look at the processes that found it is not repeated by the next
// run within the minute.
TEST_F(AgentsTokenCache, RemembersFoldersAndTheLastLookAtTheProcesses) {
    EXPECT_TRUE(Agents::claudeProcessLookDue(60));
    EXPECT_TRUE(Agents::claudeFoldersToday().empty());
    const fs::path other = home_ / "work-claude";
    fs::create_directories(other / "projects/-home-dev-shop");
    fs::copy(recorded_ / original_, other / "projects/-home-dev-shop" / original_);
    Agents::claudeTokensToday({claudeDir(), other.string()}, home_.string());
    Agents::claudeProcessesLookedAt();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));

    agents::resetTokenState();
    ASSERT_TRUE(Agents::loadTokenCache(cache_));
    auto folders = Agents::claudeFoldersToday();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{claudeDir(), other.string()}));
    clock_->set(morning + 59);
    EXPECT_FALSE(Agents::claudeProcessLookDue(60));
    clock_->set(morning + 61);
    EXPECT_TRUE(Agents::claudeProcessLookDue(60));
    clock_->set(morning - 5);  // the clock set back
    EXPECT_TRUE(Agents::claudeProcessLookDue(60));

    // Another day forgets both.
    clock_->set(morning + 86400);
    EXPECT_TRUE(Agents::claudeFoldersToday().empty());
    EXPECT_TRUE(Agents::claudeProcessLookDue(60));
}

TEST_F(AgentsTokenCache, ADamagedOldOrForeignCacheIsNotUsed) {
    const std::string replies = cache_ + ".replies";
    // A replies file of another save: one that also saw the resumed transcript.
    fs::copy(recorded_ / resumed_, project_ / resumed_);
    count();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));
    const std::string otherReplies = slurp(replies);
    fs::remove(project_ / resumed_);
    agents::resetTokenState();

    const auto truth = count();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));
    const std::string good = slurp(cache_);
    const std::string goodReplies = slurp(replies);
    ASSERT_GT(good.size(), 100u);
    ASSERT_GT(goodReplies.size(), 100u);
    ASSERT_NE(goodReplies, otherReplies);

    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"empty", [&] { write(cache_, ""); }},
        {"cut short", [&] { write(cache_, good.substr(0, good.size() - 1)); }},
        {"one byte changed",
         [&] {
             std::string bad = good;
             bad[bad.size() / 2] ^= 0x20;
             write(cache_, bad);
         }},
        {"another format number", [&] { write(cache_, "VELKOTKN\x07" + good.substr(9)); }},
        {"bytes after it", [&] { write(cache_, good + "x"); }},
        {"a link to a good cache",
         [&] {
             write(cache_ + ".real", good);
             fs::remove(cache_);
             fs::create_symlink(cache_ + ".real", cache_);
         }},
        {"of yesterday",
         [&] {
             write(cache_, good);
             clock_->set(morning + 86400);
         }},
        {"its replies file missing",
         [&] {
             write(cache_, good);
             fs::remove(replies);
         }},
        {"its replies file with one byte changed",
         [&] {
             write(cache_, good);
             std::string bad = goodReplies;
             bad[bad.size() - 20] ^= 0x01;
             write(replies, bad);
         }},
        {"the replies file of another save",
         [&] {
             write(cache_, good);
             write(replies, otherReplies);
         }},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(cache_, ec);
        write(replies, goodReplies);
        clock_->set(morning);
        c.damage();
        agents::resetTokenState();
        EXPECT_FALSE(Agents::loadTokenCache(cache_)) << c.what;
        // Counting starts from nothing and comes out right.
        if (clock_->now() == morning) {
            EXPECT_EQ(count(), truth) << c.what;
        }
    }
}

TEST_F(AgentsTokenCache, IsWrittenWholeAndPrivateAndOnlyWhenSomethingChanged) {
    EXPECT_FALSE(Agents::loadTokenCache(cache_));  // none yet
    count();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));
    struct stat st {};
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat(fs::path(cache_).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Nothing new: the file is left as it is.
    count();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));
    struct stat same {};
    ASSERT_EQ(::stat(cache_.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, st.st_ino);

    // Something new: a new file replaces it, and no temporary file is left behind: the
    // folder holds the state and the replies file beside it, both private.
    fs::copy(recorded_ / resumed_, project_ / resumed_);
    count();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));
    struct stat next {};
    ASSERT_EQ(::stat(cache_.c_str(), &next), 0);
    EXPECT_NE(next.st_ino, st.st_ino);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(cache_).parent_path())) {
        names.insert(e.path().filename().string());
        struct stat file {};
        ASSERT_EQ(::stat(e.path().c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 0777, 0600u) << e.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{"tokens.cache", "tokens.cache.replies"}));

    // A folder that cannot be made: saving fails, counting is unaffected.
    write(home_ / "blocker", "");
    EXPECT_FALSE(Agents::saveTokenCache((home_ / "blocker/velko/tokens.cache").string()));
}

// A reply line of the transcript format: `id` names the reply and its request.
std::string replyLine(int id, int output) {
    const std::string n = std::to_string(id);
    return R"({"type":"assistant","timestamp":"2025-03-07T07:00:00.000Z","requestId":"req_)" + n +
           R"(","message":{"id":"msg_)" + n +
           R"(","model":"claude-sonnet-4","usage":{"input_tokens":3,"output_tokens":)" +
           std::to_string(output) + R"(,"cache_read_input_tokens":100}}})" + "\n";
}

// Runs that add a little keep the large replies file and save only what changed beside
// it; a reply of that file whose fuller line comes later is updated in this process
// alone (the file stays as it was) and counted once. Every run agrees with a count from
// nothing.
TEST_F(AgentsTokenCache, KeepsTheRepliesFileWhileLittleChangesAndAgreesWithACountFromNothing) {
    const fs::path transcript = project_ / "long.jsonl";
    std::string text;
    for (int i = 0; i < 200; ++i) text += replyLine(i, 10);
    write(transcript, text);
    auto fromNothing = [&] {
        agents::resetTokenState();
        return count();
    };
    auto nextRun = [&] {
        agents::resetTokenState();
        EXPECT_TRUE(Agents::loadTokenCache(cache_));
        auto result = count();
        EXPECT_TRUE(Agents::saveTokenCache(cache_));
        return result;
    };
    const std::string replies = cache_ + ".replies";
    count();
    ASSERT_TRUE(Agents::saveTokenCache(cache_));
    struct stat first {};
    ASSERT_EQ(::stat(replies.c_str(), &first), 0);
    const std::string repliesBytes = slurp(replies);

    struct Step {
        const char* what;
        std::string appended;
        bool repliesRewritten;
    };
    std::string updates;  // fuller lines of replies the file holds
    for (int i = 0; i < 20; ++i) updates += replyLine(i, 500 + i);
    std::string many;  // far more new replies than an eighth of the file
    for (int i = 1000; i < 1100; ++i) many += replyLine(i, 7);
    const Step steps[] = {
        {"a new reply", replyLine(500, 30), false},
        {"the fuller lines of known replies", updates, false},
        {"a line repeating a known reply", replyLine(3, 10), false},
        {"many new replies", many, true},
    };
    for (const Step& step : steps) {
        write(transcript, step.appended, std::ios::app);
        if (!step.repliesRewritten) {
            agents::resetTokenState();
            ASSERT_TRUE(Agents::loadTokenCache(cache_)) << step.what;
            count();
            // What this process changed in the mapped replies stays in this process.
            EXPECT_EQ(slurp(replies), repliesBytes) << step.what;
            ASSERT_TRUE(Agents::saveTokenCache(cache_)) << step.what;
        } else {
            nextRun();
        }
        struct stat now {};
        ASSERT_EQ(::stat(replies.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino != first.st_ino, step.repliesRewritten) << step.what;
        const auto saved = nextRun();
        EXPECT_EQ(saved, fromNothing()) << step.what;
    }
    const TokenUsage last = fromNothing().first.at("Claude");
    EXPECT_EQ(last.output, 412 + 96 + 180 * 10 + 30 + (500 + 519) * 10 + 100 * 7);
}

TEST(AgentsTokenCachePath, FollowsTheUsersCacheFolder) {
    std::optional<std::string> saved;
    if (const char* v = std::getenv("XDG_CACHE_HOME")) saved = v;
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {"/var/cache/dev", "/var/cache/dev/velko/tokens.cache"},
        {"relative/cache", "/home/dev/.cache/velko/tokens.cache"},  // not absolute: ignored
        {"", "/home/dev/.cache/velko/tokens.cache"},
        {nullptr, "/home/dev/.cache/velko/tokens.cache"},
    };
    for (const Case& c : cases) {
        if (c.xdg)
            ::setenv("XDG_CACHE_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
        EXPECT_EQ(Agents::tokenCachePath("/home/dev"), c.expected) << (c.xdg ? c.xdg : "unset");
    }
    if (saved)
        ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

TEST(AgentsDates, ParsesInternetDateTimes) {
    struct Case {
        const char* text;
        bool fraction;
        std::optional<Instant> expected;
    };
    const Case cases[] = {
        {"2025-03-07T08:00:00.000Z", true, morning},
        {"2025-03-07T08:00:00.25Z", true, morning + 0.25},
        {"2025-03-07T10:00:00.5+02:00", true, morning + 0.5},
        {"2025-03-07T03:30:00.000-04:30", true, morning},
        {"2025-03-07T08:00:00Z", true, std::nullopt},  // seconds without a fraction
        {"2025-03-07T08:00:00Z", false, morning},
        {"2025-03-07T08:00:00.123Z", false, std::nullopt},
        {"2024-02-29T00:00:00Z", false, 1709164800.0},
        {"2025-02-29T00:00:00Z", false, std::nullopt},
        {"2025-03-07 08:00:00Z", false, std::nullopt},
        {"2025-03-07T08:00:00", false, std::nullopt},
        {"2025-03-07T08:00:00.Z", true, std::nullopt},
        {"2025-13-07T08:00:00Z", false, std::nullopt},
        {"2025-03-07T08:00:00Zjunk", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = agents::parseInternetDate(c.text, c.fraction);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text;
        }
    }
}

TEST(AgentsRecords, TokenUsageJsonRoundTripsStrictly) {
    TokenUsage u{1, 2, 3, 4, {{"claude-opus-4", 10}}};
    nlohmann::json j = u;
    EXPECT_EQ(
        j.dump(),
        R"({"byModel":{"claude-opus-4":10},"cacheRead":3,"cacheWrite":4,"input":1,"output":2})");
    EXPECT_EQ(j.get<TokenUsage>(), u);
    j.erase("cacheWrite");
    EXPECT_THROW((void)j.get<TokenUsage>(), std::exception);
}

TEST(AgentsRecords, TokensTodayKeysClaudeByAccountBesideCodex) {
    const TokensToday today{
        .claude = {{"Claude", {1, 2, 0, 0, {}}}, {"Claude (work)", {0, 5, 0, 0, {{"opus", 5}}}}},
        .codex = {7, 0, 0, 0, {}}};
    nlohmann::json j = today;
    EXPECT_EQ(j.dump(),
              R"js({"claude":{"Claude":{"byModel":{},"cacheRead":0,"cacheWrite":0,"input":1,)js"
              R"js("output":2},"Claude (work)":{"byModel":{"opus":5},"cacheRead":0,)js"
              R"js("cacheWrite":0,"input":0,"output":5}},"codex":{"byModel":{},"cacheRead":0,)js"
              R"js("cacheWrite":0,"input":7,"output":0}})js");
    EXPECT_EQ(j.get<TokensToday>(), today);
    j["claude"]["Claude"].erase("input");
    EXPECT_THROW((void)j.get<TokensToday>(), std::exception);
}

}  // namespace
}  // namespace velko
