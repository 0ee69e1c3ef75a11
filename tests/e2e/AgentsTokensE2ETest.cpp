// `velko tokens` run as a program on a home folder of its own: today's transcripts
// counted once per reply, and the read state kept in the user's cache between runs.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/Process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string velkoBin = VELKO_BIN "/velko";

std::string stampNow() {
    time_t t = ::time(nullptr);
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.250Z", &utc);
    return buf;
}

// One line of a reply as Claude Code writes it.
std::string replyLine(const std::string& id, int output) {
    return R"({"type":"assistant","timestamp":")" + stampNow() + R"(","message":{"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"ok"}],)"
           R"("usage":{"input_tokens":5,"cache_creation_input_tokens":100,"cache_read_input_tokens":1000,"output_tokens":)" +
           std::to_string(output) + R"(}},"requestId":"req_)" + id + R"(","uuid":"u"})" + "\n";
}

class TokensCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velko-tokens-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        transcript_ = home_ / ".claude/projects/-tmp-shop/s.jsonl";
        fs::create_directories(transcript_.parent_path());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    void append(const std::string& text) {
        std::ofstream(transcript_, std::ios::binary | std::ios::app) << text;
    }
    json tokens() {
        auto r = velko::e2e::run(velkoBin, {"--json", "tokens"}, home_.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }

    fs::path home_, transcript_;
};

TEST_F(TokensCommand, KeepsWhatItReadInTheUsersCacheAndCountsEachReplyOnce) {
    append(replyLine("msg_a", 3) + replyLine("msg_a", 250));
    json first = tokens();
    ASSERT_TRUE(first.contains("claude")) << first.dump();
    EXPECT_EQ(first["claude"]["Claude"]["output"], 250);
    EXPECT_EQ(first["claude"]["Claude"]["cacheRead"], 1000);
    const fs::path cache = home_ / "cache/velko/tokens.cache";
    ASSERT_TRUE(fs::exists(cache));

    // The next run starts where the last one stopped: a repeat of a reply it has seen
    // adds nothing, a new reply adds its own.
    append(replyLine("msg_a", 250) + replyLine("msg_b", 40));
    json second = tokens();
    EXPECT_EQ(second["claude"]["Claude"]["output"], 290);
    EXPECT_EQ(second["claude"]["Claude"]["input"], 10);

    // Without the cache the same day comes out the same.
    fs::remove(cache);
    EXPECT_EQ(tokens(), second);

    // A damaged cache is passed over and replaced.
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << "VELKOTKN garbage";
    EXPECT_EQ(tokens(), second);
    EXPECT_GT(fs::file_size(cache), 100u);
}

}  // namespace
