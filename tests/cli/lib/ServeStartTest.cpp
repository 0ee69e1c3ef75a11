// velko serve before it serves: which options refuse a start and why, the token file
// (unreadable, unusable, readable by others), and the lines it logs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServeStart.hpp"

namespace velko::cli {
namespace {

using ::testing::HasSubstr;

// A row that starts must come back with an address and no problem. A refused row must come back
// without an address and with a text that holds the row's fragment. The token-file row names a
// path that the test does not create, so naming the file is enough for this check; reading it is
// readTokenFile's work.
TEST(ServeStart, AddressesOtherMachinesReachNeedATokenOrTheInsecureFlag) {
    struct Case {
        const char* listen;
        const char* tokenFile;
        bool insecure;
        int64_t topApps;
        const char* problem;  // nullptr: it starts
    };
    const std::vector<Case> cases{
        {"127.0.0.1:7137", "", false, 20, nullptr},
        {"[::1]:8080", "", false, 1, nullptr},
        {"0.0.0.0:7137", "", false, 20, "lets other machines connect; give --token-file PATH"},
        {"192.0.2.1:80", "", false, 20, "lets other machines connect"},
        {"0.0.0.0:7137", "/etc/velko/token", false, 20, nullptr},
        {"[::]:7137", "", true, 20, nullptr},
        {"127.0.0.1", "", false, 20, ""},  // parseListen's own words
        {"127.0.0.1:7137", "", false, 0, "--top-apps must be 1 or more"},
        {"127.0.0.1:7137", "", false, -3, "--top-apps must be 1 or more"},
        // The address is refused before the other checks.
        {"example.org:80", "", false, 0, ""},
    };
    for (const auto& c : cases) {
        // Options are built afresh for each row, so a flag or token path set by one row cannot let
        // a later one start.
        ServeOptions o;
        o.listen = c.listen;
        o.tokenFile = c.tokenFile;
        o.insecureListen = c.insecure;
        o.topApps = c.topApps;
        const ServeStartCheck check = checkServeOptions(o);
        EXPECT_EQ(check.address.has_value(), c.problem == nullptr) << c.listen;
        // A starting row has to leave here: the checks below build strings from c.problem, which
        // must not be null.
        if (!c.problem) {
            EXPECT_EQ(check.problem, "") << c.listen;
            continue;
        }
        EXPECT_FALSE(check.problem.empty()) << c.listen;
        EXPECT_THAT(check.problem, HasSubstr(c.problem)) << c.listen;
        // A row without a fragment of its own accepts any wording but one about --top-apps. That
        // matters for example.org:80 with topApps 0, which breaks two rules at once: the text
        // shows which check ran first.
        if (std::string(c.problem).empty()) {
            EXPECT_THAT(check.problem, Not(HasSubstr("--top-apps"))) << c.listen;
        }
    }
    // Options nobody touched must be startable without a token, which holds because the default
    // address is a loopback one.
    ServeOptions defaults;
    const auto check = checkServeOptions(defaults);
    ASSERT_TRUE(check.address);
    EXPECT_EQ(check.address->port, serve::defaultPort);
    EXPECT_TRUE(check.address->loopback);
}

class ServeTokenFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and it
    // holds the real path afterwards. If the directory cannot be made, the fatal assertion keeps
    // the test body from running.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velko-token-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The error_code overload reports a file system error through ec instead of throwing, so a
        // failed clean-up does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the mode changes. The mode is set by chmod afterwards because the umask
        // would trim a creation mode, and because 0400 takes away the owner's own right to write.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

// The good token has 23 characters, above the minimum of 16, while short-token has 11. Modes 0640
// and 0604 each add a single read bit, for the group or for others, and either one is enough for
// the warning. A warning goes with a usable token and does not stop it from being returned.
TEST_F(ServeTokenFiles, TheTokenIsTrimmedCheckedAndItsFileModeWarnedAbout) {
    const std::string good = "s3cret-token-0123456789";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* token;
        const char* problem;
        bool warned;
    };
    const std::vector<Case> cases{
        {"own", good + "\n", 0600, "s3cret-token-0123456789", nullptr, false},
        {"crlf", good + "\r\n  \t", 0400, "s3cret-token-0123456789", nullptr, false},
        {"group", good, 0640, "s3cret-token-0123456789", nullptr, true},
        {"world", good, 0604, "s3cret-token-0123456789", nullptr, true},
        {"empty", "\n\n", 0600, "", "is empty", false},
        {"short", "short-token\n", 0600, "", "shorter than 16 characters", false},
        {"blank", "s3cret token 0123456789", 0600, "", "blanks or control characters", false},
        // A refused token is not worth a warning about who may read it.
        {"short-world", "short", 0644, "", "shorter than 16", false},
        {"huge", std::string(5000, 'x'), 0600, "", "larger than 4096 bytes", false},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.name, c.text, c.mode);
        const TokenFile t = readTokenFile(path);
        EXPECT_EQ(t.token, c.token) << c.name;
        EXPECT_EQ(t.problem.has_value(), c.problem != nullptr) << c.name;
        if (c.problem) {
            EXPECT_THAT(*t.problem, HasSubstr(path)) << c.name;
            EXPECT_THAT(*t.problem, HasSubstr(c.problem)) << c.name;
        }
        EXPECT_EQ(t.warning.has_value(), c.warned) << c.name;
        if (t.warning) {
            EXPECT_EQ(*t.warning,
                      "warning: the token file " + path + " can be read by other users");
        }
    }
    // The system's own reason ends the message, so a wrong path can be told from a file that may
    // not be read.
    const TokenFile missing = readTokenFile(dir + "/none");
    ASSERT_TRUE(missing.problem);
    EXPECT_EQ(*missing.problem,
              "cannot read the token file " + dir + "/none: No such file or directory");
    EXPECT_EQ(missing.token, "");
    // A pipe in its place is refused at once instead of waiting for a writer.
    const std::string pipe = dir + "/pipe";
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // here does. A reader that simply opened the path would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const TokenFile piped = readTokenFile(pipe);
    ASSERT_TRUE(piped.problem);
    EXPECT_EQ(*piped.problem, "cannot read the token file " + pipe + ": it is not a regular file");
}

TEST(ServeStart, LogLines) {
    EXPECT_EQ(startedLine({"127.0.0.1", 7137, true}, 1, "/tmp/h.sqlite", false),
              "started: listening on http://127.0.0.1:7137, sampling every 1 s, history "
              "/tmp/h.sqlite");
    EXPECT_EQ(startedLine({"::1", 8080, true}, 0.25, "/db", true),
              "started: listening on http://[::1]:8080, sampling every 0.25 s, history /db, "
              "bearer token required");
    EXPECT_EQ(startedLine({"0.0.0.0", 80, false}, 86400, "/db", false),
              "started: listening on http://0.0.0.0:80, sampling every 86400 s, history /db");
    EXPECT_EQ(stoppedLine(SIGTERM), "stopped on SIGTERM");
    EXPECT_EQ(stoppedLine(SIGINT), "stopped on SIGINT");
    EXPECT_EQ(stoppedLine(SIGHUP), "stopped on SIGHUP");
}

}  // namespace
}  // namespace velko::cli
