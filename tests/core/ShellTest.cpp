/*
 * Checks how Shell looks up programs, builds their environment, runs them and reports the outcome.
 * Shell's calls are static and reach whatever system is currently installed, so each fixture
 * installs its own before the test body starts. The first fixture puts in a fake runner that
 * returns canned results and records requests, which covers the mapping of outcomes without
 * starting a process. The second uses the host's runner on small scripts in a temporary folder, to
 * cover what only real processes show: pipes, signals, time-outs and inherited descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeCommands.hpp"
#include "platform/System.hpp"
#include "velko/Paths.hpp"
#include "velko/Shell.hpp"

namespace velko {
namespace {

using fakes::CannedRun;
using fakes::FakeCommands;

// ---- The logic, against the fake runner -------------------------------------------

class ShellLogicTest : public ::testing::Test {
protected:
    // Must stay declared before scoped: members are built in this order, and scoped's function
    // reads commands while it is being built. Tests keep this pointer to set up answers and read
    // back the calls.
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    platform::ScopedSystem scoped{[this](platform::System& s) { s.commands = commands; }};
};

// The order matters as much as the entries, because which takes the first match. The Homebrew
// folders come before the system ones, and some entries depend on the user's home folder.
TEST_F(ShellLogicTest, SearchPathIsFixedAndInOrder) {
    const std::string home = paths::homeDirectory();
    const std::vector<std::string> expected = {
        "/opt/homebrew/bin",
        "/usr/local/bin",
        "/home/linuxbrew/.linuxbrew/bin",
        home + "/.linuxbrew/bin",
        "/usr/bin",
        "/bin",
        "/usr/sbin",
        "/sbin",
        home + "/.local/bin",
        home + "/.orbstack/bin",
        "/Applications/Docker.app/Contents/Resources/bin",
    };
    EXPECT_EQ(Shell::searchPath(), expected);
}

// The process's own PATH comes first and the fixed folders are appended. Other variables pass
// through, but the Homebrew settings are forced: an inherited HOMEBREW_NO_ENV_HINTS of 0 still
// ends up as 1.
TEST_F(ShellLogicTest, EnvironmentExtendsPathAndSilencesHomebrew) {
    std::string tail;
    // Each folder brings its own leading colon, so the tail can be put straight after an existing
    // PATH.
    for (const auto& dir : Shell::searchPath()) tail += ":" + dir;

    commands->processEnvironment = {
        {"PATH", "/custom/bin"}, {"LANG", "en_US.UTF-8"}, {"HOMEBREW_NO_ENV_HINTS", "0"}};
    const std::map<std::string, std::string> expected = {
        {"PATH", "/custom/bin" + tail},
        {"LANG", "en_US.UTF-8"},
        {"HOMEBREW_NO_AUTO_UPDATE", "1"},
        {"HOMEBREW_NO_ENV_HINTS", "1"},
    };
    EXPECT_EQ(Shell::environment(), expected);

    commands->processEnvironment = {{"TERM", "xterm"}};
    auto env = Shell::environment();
    EXPECT_EQ(env["PATH"], tail);  // no PATH of its own: starts with ":"
    EXPECT_EQ(env["TERM"], "xterm");
}

TEST_F(ShellLogicTest, WhichSearchesOnlyTheFixedPathInOrder) {
    // Registered in the reverse of the search order, so the result can't come from the order of
    // registration.
    commands->addExecutable("/usr/local/bin/brew").addExecutable("/opt/homebrew/bin/brew");
    EXPECT_EQ(Shell::which("brew"), "/opt/homebrew/bin/brew");

    commands->addExecutable("/usr/local/bin/only-local");
    EXPECT_EQ(Shell::which("only-local"), "/usr/local/bin/only-local");

    // The process's own PATH is not consulted.
    commands->processEnvironment = {{"PATH", "/custom/bin"}};
    commands->addExecutable("/custom/bin/tool");
    EXPECT_EQ(Shell::which("tool"), std::nullopt);
    EXPECT_EQ(Shell::which(""), std::nullopt);
}

// A path that starts at the root is checked as it stands.
TEST_F(ShellLogicTest, WhichChecksAnAbsolutePathWithoutSearching) {
    commands->addExecutable("/opt/tools/run");
    EXPECT_EQ(Shell::which("/opt/tools/run"), "/opt/tools/run");
    // Counting checks from here shows that a missing absolute path costs exactly one look and is
    // not tried again in the search folders.
    const int before = commands->executableChecks();
    EXPECT_EQ(Shell::which("/opt/tools/missing"), std::nullopt);
    EXPECT_EQ(commands->executableChecks() - before, 1);
}

// run returns standard output alone, and nothing when the exit status is not zero, unless failure
// is allowed. runWithStatus gives both streams as one text and uses negative statuses for runs
// without an exit status: -2 for a time-out and -1 for a program that did not start. Allowing
// failure does not turn either of those into output.
TEST_F(ShellLogicTest, RunAndRunWithStatusMapEveryOutcome) {
    struct Case {
        const char* name;
        CannedRun canned;
        bool allowFailure;
        std::optional<std::string> run;
        ShellResult withStatus;
    };
    // In the UTF-8 case \xff and \xfe each become one U+FFFD, while the cut-off sequence E2 82
    // becomes a single one. The literal is split before the b because a hex escape would otherwise
    // take that letter as another digit.
    const std::vector<Case> cases = {
        {"success", {"out\n", "", 0, false, std::nullopt}, false, "out\n", {0, "out\n"}},
        {"stderr only", {"", "warning\n", 0, false, std::nullopt}, false, "", {0, "warning\n"}},
        {"exit 1",
         {"partial", "boom", 1, false, std::nullopt},
         false,
         std::nullopt,
         {1, "partialboom"}},
        {"exit 1 allowed",
         {"partial", "boom", 1, false, std::nullopt},
         true,
         "partial",
         {1, "partialboom"}},
        {"timed out", {"", "", 0, true, std::nullopt}, true, std::nullopt, {-2, "Timed out"}},
        {"not started",
         {"", "", 0, false, "Permission denied"},
         true,
         std::nullopt,
         {-1, "Permission denied"}},
        {"invalid UTF-8",
         {"a\xff\xfe"
          "b\xe2\x82",
          "", 0, false, std::nullopt},
         false,
         "a\uFFFD\uFFFD"
         "b\uFFFD",
         {0,
          "a\uFFFD\uFFFD"
          "b\uFFFD"}},
    };
    for (const auto& c : cases) {
        // The case name is part of the arguments, so each case has its own answer. The one canned
        // answer serves both calls below.
        commands->respond("tool", {"--case", c.name}, c.canned);
        EXPECT_EQ(Shell::run("tool", {"--case", c.name}, 5, c.allowFailure), c.run) << c.name;
        EXPECT_EQ(Shell::runWithStatus("tool", {"--case", c.name}, 5), c.withStatus) << c.name;
    }
}

// The lookup fails before any request is made, which the empty call list proves. Only
// runWithStatus can say why; the other two just return nothing.
TEST_F(ShellLogicTest, MissingProgramStartsNothing) {
    EXPECT_EQ(Shell::run("nothere", {"x"}), std::nullopt);
    EXPECT_EQ(Shell::runWithStatus("nothere", {"x"}), (ShellResult{-1, "nothere not found"}));
    EXPECT_EQ(Shell::json("nothere"), std::nullopt);
    EXPECT_TRUE(commands->calls().empty());
}

TEST_F(ShellLogicTest, RequestsCarryTheResolvedPathEnvironmentAndSettings) {
    // No addExecutable is needed: a program with a canned answer is also found by the lookup, in
    // the first search folder, as the path expected below shows.
    commands->respond("docker", {"ps", "--format", "{{json .}}"}, "[]");
    commands->respond("brew", {"upgrade"}, "done");
    ASSERT_TRUE(
        Shell::run("docker", {"ps", "--format", "{{json .}}"}, 15, false, std::string("input")));
    Shell::runWithStatus("brew", {"upgrade"}, 900);

    auto calls = commands->calls();
    // Fatal, since the checks below index both calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].executable, "/opt/homebrew/bin/docker");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"ps", "--format", "{{json .}}"}));
    EXPECT_EQ(calls[0].environment, Shell::environment());
    EXPECT_EQ(calls[0].input, "input");
    // run keeps standard error apart so it can leave it out of its result, whereas runWithStatus
    // asks the runner to merge the two streams.
    EXPECT_FALSE(calls[0].mergeErrorOutput);
    EXPECT_DOUBLE_EQ(calls[0].timeout, 15);
    EXPECT_EQ(calls[1].input, std::nullopt);  // always the null device
    EXPECT_TRUE(calls[1].mergeErrorOutput);
    EXPECT_DOUBLE_EQ(calls[1].timeout, 900);
}

// A bare number or string is valid JSON but is refused, and so is an object followed by other
// text, such as an error message printed after it.
TEST_F(ShellLogicTest, JsonAcceptsOnlyAnObjectOrAnArray) {
    struct Case {
        const char* output;
        int32_t status;
        bool parsed;
    };
    const std::vector<Case> cases = {
        {R"({"a": 1})", 0, true},
        {"[1, 2]\n", 0, true},
        {"42", 0, false},
        {R"("text")", 0, false},
        {R"({"a": 1} Error: daemon not running)", 0, false},
        {"", 0, false},
        {R"({"a": 1})", 1, false},  // a failed command is never parsed
    };
    int i = 0;
    for (const auto& c : cases) {
        // A separate argument per case gives each its own canned answer.
        const std::string arg = std::to_string(i++);
        commands->respond("gen", {arg}, CannedRun{c.output, "", c.status, false, std::nullopt});
        auto value = Shell::json("gen", {arg});
        EXPECT_EQ(value.has_value(), c.parsed) << c.output;
        // Both conditions are needed: value must hold something before it is dereferenced, and
        // parsing the text of a rejected case here would throw.
        if (value && c.parsed) {
            EXPECT_EQ(*value, nlohmann::json::parse(c.output));
        }
    }
}

// ---- The real runner on this machine ----------------------------------------------

class ShellLinuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velko-shell-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // The host backend, whatever an earlier test installed.
        scoped = std::make_unique<platform::ScopedSystem>(
            platform::makeHostSystem(platform::HostPaths{}));
    }
    // scoped is reset by hand, ahead of its destructor, so the host backend is released before the
    // folder with the scripts is deleted.
    void TearDown() override {
        scoped.reset();
        std::filesystem::remove_all(dir);
    }

    // Returns the full path, which Shell runs without a search. Passing false for executable
    // leaves a readable file that which must reject.
    std::string script(const std::string& name, const std::string& body, bool executable = true) {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement. The script must be written out
        // and closed before it runs, as Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }
    // Returns the first line without its newline, or an empty string when the file is missing or
    // still empty. pidFrom relies on that to know it must keep waiting.
    std::string readFile(const std::string& name) {
        std::ifstream in(dir + "/" + name);
        std::string text;
        std::getline(in, text);
        return text;
    }
    // A process counts as gone when it no longer exists or is a zombie left to init.
    static bool gone(pid_t pid) {
        // Signal 0 delivers nothing and only tests whether the process can be signalled.
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain spaces or a closing one,
        // so the last one is searched for. The state letter follows two places on: in "812 (sh) Z"
        // the parenthesis is at 7 and the Z at 9. If the file can't be read, the answer is false
        // and goneWithin asks again.
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }
    // Polls every 20 ms against the steady clock, which changes to the system time do not affect.
    // The last check after the loop catches a process that ended during the final sleep.
    static bool goneWithin(pid_t pid, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (gone(pid)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return gone(pid);
    }
    // Waits for a pid file written by a script.
    pid_t pidFrom(const std::string& name) {
        // 250 tries of 20 ms wait about five seconds in all. The shell creates the file before
        // echo fills it, so an empty one means not yet.
        for (int i = 0; i < 250; ++i) {
            std::string text = readFile(name);
            if (!text.empty()) return static_cast<pid_t>(std::stol(text));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Callers must check for a positive pid before using it, since kill treats -1 as every
        // process it may signal.
        return -1;
    }

    std::string dir;
    std::unique_ptr<platform::ScopedSystem> scoped;
};

// No shell stands between the call and the program, so variables, semicolons, backquotes and stars
// arrive as written. The trailing newline of the output is kept.
TEST_F(ShellLinuxTest, ArgumentsReachTheProgramUninterpreted) {
    EXPECT_EQ(Shell::run("echo", {"hello", "$HOME", "a b;c", "`id`", "*"}),
              "hello $HOME a b;c `id` *\n");
    EXPECT_EQ(Shell::runWithStatus("echo", {"-n", "x"}), (ShellResult{0, "x"}));
}

// Being found is not enough: the file must have an execute bit and must not be a folder. The
// temporary folder is a good test of the second rule, because folders carry execute bits too.
TEST_F(ShellLinuxTest, WhichFindsRealExecutablesOnly) {
    auto sh = Shell::which("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(*sh, "/usr/bin/sh");  // /usr/bin is searched before /bin
    auto plain = script("plain", "true", false);
    EXPECT_EQ(Shell::which(plain), std::nullopt);
    EXPECT_EQ(Shell::which(dir), std::nullopt);  // a folder is not a program
    EXPECT_EQ(Shell::which(script("tool", "true")), dir + "/tool");
}

TEST_F(ShellLinuxTest, ExitStatusAndStandardError) {
    auto fails = script("fails", "echo out; echo err >&2; exit 1");
    EXPECT_EQ(Shell::run(fails), std::nullopt);
    EXPECT_EQ(Shell::run(fails, {}, 10, true), "out\n");
    // With the streams merged, the text appears in the order the script wrote it.
    EXPECT_EQ(Shell::runWithStatus(fails), (ShellResult{1, "out\nerr\n"}));

    auto quiet = script("quiet", "echo only-errors >&2");
    EXPECT_EQ(Shell::run(quiet), "");
    EXPECT_EQ(Shell::runWithStatus(quiet), (ShellResult{0, "only-errors\n"}));

    auto killed = script("killed", "kill -9 $$");
    // A death by signal is reported as 128 plus the signal number, as shells do: signal 9 gives
    // 137. The script kills itself, as $$ is its own pid.
    EXPECT_EQ(Shell::runWithStatus(killed).status, 128 + 9);
}

TEST_F(ShellLinuxTest, ChattyChildOnBothPipesNeverBlocks) {
    // 4 MB to standard error before any standard output: far beyond a pipe's buffer.
    auto chatty = script("chatty",
                         "head -c 4000000 /dev/zero | tr '\\0' e >&2\n"
                         "head -c 3000000 /dev/zero | tr '\\0' o\n"
                         "head -c 1000000 /dev/zero | tr '\\0' e >&2");
    // The child fills standard error first. A reader that waited for standard output to end would
    // block forever, with the child stuck writing to the other pipe.
    auto out = Shell::run(chatty, {}, 60);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 3000000u);
    // Not a single e from standard error may have slipped into the output.
    EXPECT_EQ(out->find_first_not_of('o'), std::string::npos);

    auto both = Shell::runWithStatus(chatty, {}, 60);
    EXPECT_EQ(both.status, 0);
    // 4,000,000 and 1,000,000 bytes of standard error plus 3,000,000 of standard output.
    EXPECT_EQ(both.output.size(), 8000000u);
}

TEST_F(ShellLinuxTest, InputIsWrittenWholeThenClosed) {
    EXPECT_EQ(Shell::run("cat", {}, 10, false, std::string("line one\nline two")),
              "line one\nline two");
    // More than a pipe holds. cat writes back while it reads, so sending all the input before
    // reading any output would leave both sides waiting.
    const std::string big(2'000'000, 'x');
    EXPECT_EQ(Shell::run("cat", {}, 30, false, big), big);
    // No input: the null device, so a reader sees end of file at once.
    EXPECT_EQ(Shell::run("cat", {}, 10), "");
    // A child that never reads its input ends the input; this process survives.
    EXPECT_EQ(Shell::run("true", {}, 10, false, big), "");
}

// The script records its own pid and that of a sleep it starts in the background, then waits.
// Ending the script alone would leave the sleep running for 30 seconds, so both pids are checked.
TEST_F(ShellLinuxTest, TimeOutEndsTheWholeProcessGroup) {
    auto sleeper = script("sleeper", "echo $$ > " + dir + "/shell.pid\nsleep 30 &\necho $! > " +
                                         dir + "/sleep.pid\nwait");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Shell::runWithStatus(sleeper, {}, 0.5), (ShellResult{-2, "Timed out"}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(3));  // the call does not wait for the child
    // Slightly under the 0.5 s time-out, to allow for clock differences while still catching a
    // call that gives up too early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));

    pid_t shellPid = pidFrom("shell.pid");
    pid_t sleepPid = pidFrom("sleep.pid");
    ASSERT_GT(shellPid, 0);
    ASSERT_GT(sleepPid, 0);
    EXPECT_TRUE(goneWithin(shellPid, std::chrono::seconds(5)));
    EXPECT_TRUE(goneWithin(sleepPid, std::chrono::seconds(5)));

    // Allowed failure covers exit statuses, not time-outs, so there is no partial output.
    EXPECT_EQ(Shell::run(sleeper, {}, 0.3, true), std::nullopt);
}

TEST_F(ShellLinuxTest, ChildIgnoringTerminationIsKilled) {
    // The trap is set before the pid is written, so once the file has content the script already
    // ignores the signal. An ignored signal stays ignored in the sleep it starts as well.
    auto stubborn =
        script("stubborn", "trap '' TERM\necho $$ > " + dir + "/stubborn.pid\nsleep 30");
    EXPECT_EQ(Shell::runWithStatus(stubborn, {}, 0.3).status, -2);
    pid_t pid = pidFrom("stubborn.pid");
    ASSERT_GT(pid, 0);
    // The call has returned while the child still lives, so the final kill comes later and without
    // the caller waiting.
    EXPECT_FALSE(gone(pid));  // still in its grace period
    // This limit must stay above the runner's grace period, or the test would fail before the kill
    // arrives.
    EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(6)));
}

TEST_F(ShellLinuxTest, MissingAndUnstartablePrograms) {
    EXPECT_EQ(Shell::run("velko-no-such-tool"), std::nullopt);
    EXPECT_EQ(Shell::runWithStatus("velko-no-such-tool"),
              (ShellResult{-1, "velko-no-such-tool not found"}));

    // Executable bits on something that is not a program: the kernel refuses it.
    std::string garbage = dir + "/garbage";
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    std::ofstream(garbage) << "\x7f"
                              "ELF not really";
    ::chmod(garbage.c_str(), 0755);
    EXPECT_EQ(Shell::run(garbage), std::nullopt);
    // The program was found, so the system's own error text is reported and not the "not found"
    // message. Nor is the file handed to a shell to try.
    EXPECT_EQ(Shell::runWithStatus(garbage), (ShellResult{-1, "Exec format error"}));
}

TEST_F(ShellLinuxTest, ChildSeesExactlyTheFixedEnvironment) {
    ::setenv("VELKO_SHELL_TEST", "inherited value", 1);
    // env is run directly, since a shell in between could add variables of its own. With -0 the
    // entries end in a zero byte, so a value with line breaks stays in one piece.
    auto out = Shell::run("env", {"-0"});
    ::unsetenv("VELKO_SHELL_TEST");
    // Checked after the variable is removed, so that a failure here can't leave it set for later
    // tests.
    ASSERT_TRUE(out);
    std::map<std::string, std::string> seen;
    std::stringstream entries(*out);
    std::string entry;
    while (std::getline(entries, entry, '\0')) {
        // Split at the first equals sign, as the value may contain more of them.
        auto eq = entry.find('=');
        ASSERT_NE(eq, std::string::npos) << entry;
        seen[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::setenv("VELKO_SHELL_TEST", "inherited value", 1);
    // The variable is set again for this call, because environment() has to see the same process
    // environment as the child's run did.
    auto expected = Shell::environment();
    ::unsetenv("VELKO_SHELL_TEST");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen["VELKO_SHELL_TEST"], "inherited value");
    EXPECT_EQ(seen["HOMEBREW_NO_AUTO_UPDATE"], "1");
}

TEST_F(ShellLinuxTest, NoDescriptorLeaksIntoTheChild) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // Numbers 0 to 2 are the standard streams, which the child has anyway, so a lower number would
    // prove nothing.
    ASSERT_GE(leaky, 3);
    auto out = Shell::run("sh", {"-c", "ls /proc/$$/fd"});
    ::close(leaky);
    ASSERT_TRUE(out);
    // Each line of the listing is one open descriptor. The one opened above would appear as an
    // extra number if the runner let it through.
    EXPECT_EQ(*out, "0\n1\n2\n");
}

TEST_F(ShellLinuxTest, CallsFromManyThreadsKeepTheirOwnOutput) {
    constexpr int threads = 8;
    // Sized before the threads start, so the vector never reallocates, and each thread writes just
    // its own element without a lock.
    std::vector<std::optional<std::string>> outputs(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        workers.emplace_back([&outputs, t] {
            outputs[t] = Shell::run("sh", {"-c", "i=0; while [ $i -lt 200 ]; do echo " +
                                                     std::to_string(t) + "; i=$((i+1)); done"});
        });
    }
    // All threads must be joined before their outputs are read.
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        std::string expected;
        // Each thread prints its own digit 200 times, so one foreign, missing or extra line makes
        // the comparison fail.
        for (int i = 0; i < 200; ++i) expected += std::to_string(t) + "\n";
        EXPECT_EQ(outputs[t], expected) << "thread " << t;
    }
}

TEST_F(ShellLinuxTest, InvalidUtf8AndJson) {
    // printf turns the octal escapes into the bytes FF and E2 82. The stray byte and the cut-off
    // sequence each become one U+FFFD, as with the fake runner.
    EXPECT_EQ(Shell::run("printf", {"\\377ok\\342\\202"}), "\uFFFDok\uFFFD");
    auto value = Shell::json("echo", {R"({"names": ["a", "b"]})"});
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["names"].size(), 2u);
    EXPECT_EQ(Shell::json("echo", {"42"}), std::nullopt);
    EXPECT_EQ(Shell::json("echo", {R"({"a": 1} Error: failed)"}), std::nullopt);
}

}  // namespace
}  // namespace velko
