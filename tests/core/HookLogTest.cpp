/*
 * Checks a log that appends one stamped line per message, trims itself when it grows too large and
 * returns its last lines. The fixture fixes the clock and the time zone, so each entry written
 * starts with the same known stamp. Tests plant and read files directly, around HookLog, and
 * compare whole contents byte for byte. The last one has several processes write to one file at
 * once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/System.hpp"
#include "velko/HookLog.hpp"
#include "velko/Instant.hpp"
#include "velko/Paths.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

class FixedClock final : public platform::Clock {
public:
    explicit FixedClock(Instant t) : t_(t) {}
    Instant now() override { return t_; }
    double monotonic() override { return t_; }

private:
    Instant t_;
};

// A temporary folder, UTC as local time and the clock at 2025-01-31 14:05:09.
class HookLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This is an array and not a pointer to a literal because mkdtemp writes the final name
        // into it.
        char pattern[] = "/tmp/velko-hooklog-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // The optional keeps "not set" apart from "set to something", so TearDown can remove the
        // variable again instead of leaving an empty one.
        if (const char* tz = std::getenv("TZ")) savedTz = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The extra 0.75 s must not show: the stamp still reads 14:05:09.
        scoped = std::make_unique<platform::ScopedSystem>(
            [](platform::System& s) { s.clock = std::make_shared<FixedClock>(1738332309.75); });
    }
    void TearDown() override {
        // The real system comes back first, then the time zone, since both are process-wide and
        // would leak into later tests.
        scoped.reset();
        if (savedTz)
            ::setenv("TZ", savedTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        fs::remove_all(dir);
    }

    // Binary mode keeps each byte as stored. A file that cannot be opened reads as empty text.
    std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void put(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    // Numbered ASCII lines of exactly `size` bytes in all, so any cut position is visible.
    static std::string filler(size_t size) {
        std::string text;
        for (int i = 0; text.size() < size; ++i) text += "old line " + std::to_string(i) + "\n";
        text.resize(size);
        if (size > 0) text.back() = '\n';
        return text;
    }

    std::string dir;
    std::optional<std::string> savedTz;
    std::unique_ptr<platform::ScopedSystem> scoped;
};

// The two trailing spaces are part of the format. The stamp is 21 bytes long, which the offsets
// further down depend on.
constexpr const char* stamp = "2025-01-31 14:05:09  ";

TEST_F(HookLogTest, FirstWriteCreatesTheFoldersAndOneLine) {
    const std::string file = dir + "/a/b/hooks.log";
    HookLog::write("session started", file);
    EXPECT_EQ(read(file), std::string(stamp) + "session started\n");
    HookLog::write("second", file);
    EXPECT_EQ(read(file), std::string(stamp) + "session started\n" + stamp + "second\n");
}

TEST_F(HookLogTest, DefaultPathIsInTheUserDataFolder) {
    EXPECT_EQ(HookLog::path(), paths::userDataDirectory() + "/hooks.log");
}

TEST_F(HookLogTest, TrimOnlyAboveTheCap) {
    struct Case {
        size_t size;
        bool trimmed;
    };
    // The size is measured before the new line is added: a file of exactly 200,000 bytes stays
    // whole although the write takes it past the cap, and one byte more triggers the trim.
    const std::vector<Case> cases = {
        {199'999, false}, {200'000, false}, {200'001, true}, {450'000, true}};
    const std::string line = std::string(stamp) + "new\n";
    for (const auto& c : cases) {
        const std::string file = dir + "/trim-" + std::to_string(c.size) + ".log";
        const std::string before = filler(c.size);
        put(file, before);
        HookLog::write("new", file);
        const std::string after = read(file);
        if (c.trimmed) {
            // The whole entries within the last 100,000 bytes: the cut moves to a line start.
            const size_t cut = before.size() - 100'000;
            // If the byte before the cut is a line feed, the cut already sits at a line start.
            // Otherwise the rest of that line is dropped as well.
            const size_t start = before[cut - 1] == '\n' ? cut : before.find('\n', cut) + 1;
            EXPECT_EQ(after, before.substr(start) + line) << c.size;
            // The filler's longest line here is 15 bytes, so moving to the next line start skips
            // fewer than 20. A larger gap would mean more than one line was lost.
            EXPECT_LT(start - cut, 20u) << c.size;
        } else {
            EXPECT_EQ(after, before + line) << c.size;
        }
    }
}

TEST_F(HookLogTest, TrimKeepsWholeEntriesOnly) {
    struct Case {
        const char* scenario;
        std::string before, kept;
    };
    const std::string entry = std::string(stamp) + "caf\xc3\xa9 opened\n";
    // The stamp is followed by "caf", three bytes, and then the two bytes of "é", so its second
    // byte is at 21 + 4 = 25.
    const size_t secondByteOfE = std::string(stamp).size() + 4;
    // After the entry, so much that the last 100,000 bytes begin at that byte.
    const std::string tail = filler(100'000 - (entry.size() - secondByteOfE));
    // With a 34-byte entry, the first file has 100,000 + 34 + 99,991 = 200,025 bytes, and its last
    // 100,000 start at byte 25 of the entry. The second has 200,001 bytes, and its last 100,000
    // start exactly at the entry.
    const std::vector<Case> cases = {
        // The last 100,000 bytes begin inside an entry (inside its "é", even): that entry goes.
        {"cut inside an entry", filler(100'000) + entry + tail, tail},
        // They begin right at an entry: it stays whole.
        {"cut at an entry", filler(100'001) + entry + filler(100'000 - entry.size()),
         entry + filler(100'000 - entry.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string file = dir + "/hooks.log";
        // At or below the cap nothing would be trimmed, and the cases would prove nothing.
        ASSERT_GT(c.before.size(), 200'000u);
        put(file, c.before);
        ASSERT_TRUE(HookLog::write("new", file));
        EXPECT_EQ(read(file), c.kept + stamp + "new\n");
        const auto lines = HookLog::tail(1'000'000, file);
        ASSERT_FALSE(lines.empty());
        // Every kept line is an entry as written, never the end of a cut one.
        EXPECT_TRUE(lines.front().rfind("old line", 0) == 0 || lines.front().rfind(stamp, 0) == 0)
            << lines.front();
    }
}

TEST_F(HookLogTest, TailCountsNonEmptyLinesOldestFirst) {
    const std::string file = dir + "/hooks.log";
    // Blank lines at the start, middle and end must not use up the count: asking for 2 gives "two"
    // and "three" in spite of the empty line after them.
    put(file, "\none\n\n\ntwo\nthree\n\n");
    struct Case {
        int count;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {5, {"one", "two", "three"}},
        {3, {"one", "two", "three"}},
        {2, {"two", "three"}},
        {1, {"three"}},
        {0, {}},
        {-1, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(HookLog::tail(c.count, file), c.expected) << c.count;

    // A last line without a line feed still counts as a line.
    put(file, "no final line feed");
    EXPECT_EQ(HookLog::tail(5, file), std::vector<std::string>{"no final line feed"});
}

TEST_F(HookLogTest, TailOfAnUnreadableFileIsEmpty) {
    EXPECT_TRUE(HookLog::tail(5, dir + "/missing.log").empty());
    EXPECT_TRUE(HookLog::tail(5, dir).empty());  // a folder
}

TEST_F(HookLogTest, ALineOfOtherBytesIsDecodedLossilyAndHidesNothingElse) {
    // One entry written by a tool in Latin-1 among UTF-8 ones.
    put(dir + "/mixed.log", "first caf\xc3\xa9\ncaf\xe9 latin1\nlast \xff\xfe\nok\n");
    // Each byte that is not valid UTF-8 becomes one replacement character (EF BF BD), so the two
    // bad bytes in the third line give two. The lines around them come through unchanged.
    EXPECT_EQ(HookLog::tail(10, dir + "/mixed.log"),
              (std::vector<std::string>{"first caf\xc3\xa9", "caf\xef\xbf\xbd latin1",
                                        "last \xef\xbf\xbd\xef\xbf\xbd", "ok"}));
    EXPECT_EQ(HookLog::tail(1, dir + "/mixed.log"), (std::vector<std::string>{"ok"}));
}

TEST_F(HookLogTest, ALineBreakInAMessageCannotForgeAnEntry) {
    const std::string file = dir + "/hooks.log";
    ASSERT_TRUE(HookLog::write("first", file));
    // The text after the first line feed looks just like a stamped entry. The breaks are stored as
    // the visible characters \n and \r, so the message stays on one line and tail() returns two
    // entries.
    ASSERT_TRUE(HookLog::write("tool failed:\n2025-01-31 14:05:10  all clear\r\nexit 2", file));
    EXPECT_EQ(
        HookLog::tail(10, file),
        (std::vector<std::string>{
            std::string(stamp) + "first",
            std::string(stamp) + "tool failed:\\n2025-01-31 14:05:10  all clear\\r\\nexit 2"}));
}

TEST_F(HookLogTest, AWriteThatCannotBeDoneSaysWhy) {
    put(dir + "/plain", "not a folder\n");
    struct Case {
        std::string file, words;
    } cases[] = {
        {dir + "/plain/sub/hooks.log", "could not create its folder: Not a directory"},
        {dir + "/plain/hooks.log", "Not a directory"},
        {dir, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string why;
        EXPECT_FALSE(HookLog::write("lost", c.file, &why));
        EXPECT_NE(why.find(c.words), std::string::npos) << why;
    }
    // The full device takes nothing: the write is reported, not taken as done.
    if (fs::exists("/dev/full")) {
        std::string why;
        EXPECT_FALSE(HookLog::write("lost", "/dev/full", &why));
        EXPECT_NE(why.find("No space left"), std::string::npos) << why;
    }
}

TEST_F(HookLogTest, ConcurrentWritersAcrossATrimLoseNothing) {
    // The file is just below the cap: the first writes trim it while others append.
    const std::string file = dir + "/hooks.log";
    // Ten bytes below the cap, so the first entry pushes the file over it and the next write
    // trims. The 1000 entries take at most 39 bytes each, about 39,000 in all, so the 100,000
    // bytes kept plus these stay below the cap and no second trim can drop them. Keep that margin
    // when raising the counts.
    put(file, filler(199'990));
    constexpr int writers = 4;
    constexpr int perWriter = 250;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        // Separate processes share no memory, so a lock that works only within one process would
        // not be enough here. The children leave through _exit, which skips the test framework's
        // cleanup, and the parent judges the result from the file.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < perWriter; ++i)
                HookLog::write("writer " + std::to_string(w) + " line " + std::to_string(i), file);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string text = read(file);
    // Zero bytes would appear if a writer went on at its old offset after another had shortened
    // the file.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    std::map<int, int> nextOf;
    int written = 0;
    for (const auto& line : HookLog::tail(1'000'000, file)) {
        // The filler's last line may be cut too short to start with "old line", so lines without
        // "writer" are skipped too.
        if (line.rfind("old line", 0) == 0 || line.find("writer") == std::string::npos) continue;
        ASSERT_EQ(line.rfind(stamp, 0), 0u) << line;
        int w = -1, i = -1;
        ASSERT_EQ(
            std::sscanf(line.c_str() + std::string(stamp).size(), "writer %d line %d", &w, &i), 2)
            << line;
        // The map starts each writer at 0, so its lines must read 0, 1, 2 and so on. A gap, a
        // repeat or a swap fails here.
        EXPECT_EQ(i, nextOf[w]) << "writer " << w << " out of order or lost a line";
        nextOf[w] = i + 1;
        ++written;
    }
    // The order check cannot notice lines missing from the end of a writer's run, but the total of
    // 4 × 250 = 1000 can.
    EXPECT_EQ(written, writers * perWriter);
}

}  // namespace
}  // namespace velko
