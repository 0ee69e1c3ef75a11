#include "velko/HookLog.hpp"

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
        char pattern[] = "/tmp/velko-hooklog-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        if (const char* tz = std::getenv("TZ")) savedTz = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        scoped = std::make_unique<platform::ScopedSystem>(
            [](platform::System& s) { s.clock = std::make_shared<FixedClock>(1738332309.75); });
    }
    void TearDown() override {
        scoped.reset();
        if (savedTz)
            ::setenv("TZ", savedTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        fs::remove_all(dir);
    }

    std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void put(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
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
    const std::vector<Case> cases = {{199'999, false}, {200'000, false}, {200'001, true}, {450'000, true}};
    const std::string line = std::string(stamp) + "new\n";
    for (const auto& c : cases) {
        const std::string file = dir + "/trim-" + std::to_string(c.size) + ".log";
        const std::string before = filler(c.size);
        put(file, before);
        HookLog::write("new", file);
        const std::string after = read(file);
        if (c.trimmed) {
            EXPECT_EQ(after, before.substr(before.size() - 100'000) + line) << c.size;
        } else {
            EXPECT_EQ(after, before + line) << c.size;
        }
    }
}

TEST_F(HookLogTest, TrimNeverStartsInsideACharacter) {
    // The last 100,000 bytes begin with the second byte of "é": the cut moves past it.
    const std::string file = dir + "/hooks.log";
    std::string before = filler(100'000) + "\xc3\xa9" + filler(99'999);
    ASSERT_EQ(before.size(), 200'001u);
    put(file, before);
    HookLog::write("new", file);
    const std::string after = read(file);
    EXPECT_EQ(after, before.substr(before.size() - 99'999) + stamp + "new\n");
    auto lines = HookLog::tail(1, file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(stamp) + "new");
}

TEST_F(HookLogTest, TailCountsNonEmptyLinesOldestFirst) {
    const std::string file = dir + "/hooks.log";
    put(file, "\none\n\n\ntwo\nthree\n\n");
    struct Case {
        int count;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {5, {"one", "two", "three"}}, {3, {"one", "two", "three"}}, {2, {"two", "three"}},
        {1, {"three"}},               {0, {}},                      {-1, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(HookLog::tail(c.count, file), c.expected) << c.count;

    put(file, "no final line feed");
    EXPECT_EQ(HookLog::tail(5, file), std::vector<std::string>{"no final line feed"});
}

TEST_F(HookLogTest, TailOfAnUnreadableFileIsEmpty) {
    EXPECT_TRUE(HookLog::tail(5, dir + "/missing.log").empty());
    EXPECT_TRUE(HookLog::tail(5, dir).empty());  // a folder
    put(dir + "/latin1.log", "caf\xe9\nok\n");
    EXPECT_TRUE(HookLog::tail(5, dir + "/latin1.log").empty());
}

TEST_F(HookLogTest, MessageWithLineFeedComesBackAsTwoLines) {
    const std::string file = dir + "/hooks.log";
    HookLog::write("first", file);
    HookLog::write("tool failed:\nexit 2", file);
    EXPECT_EQ(HookLog::tail(10, file),
              (std::vector<std::string>{std::string(stamp) + "first", std::string(stamp) + "tool failed:", "exit 2"}));
}

TEST_F(HookLogTest, ConcurrentWritersAcrossATrimLoseNothing) {
    // The file is just below the cap: the first writes trim it while others append.
    const std::string file = dir + "/hooks.log";
    put(file, filler(199'990));
    constexpr int writers = 4;
    constexpr int perWriter = 250;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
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
    EXPECT_EQ(text.find('\0'), std::string::npos);
    std::map<int, int> nextOf;
    int written = 0;
    for (const auto& line : HookLog::tail(1'000'000, file)) {
        if (line.rfind("old line", 0) == 0 || line.find("writer") == std::string::npos) continue;
        ASSERT_EQ(line.rfind(stamp, 0), 0u) << line;
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + std::string(stamp).size(), "writer %d line %d", &w, &i), 2) << line;
        EXPECT_EQ(i, nextOf[w]) << "writer " << w << " out of order or lost a line";
        nextOf[w] = i + 1;
        ++written;
    }
    EXPECT_EQ(written, writers * perWriter);
}

}  // namespace
}  // namespace velko
