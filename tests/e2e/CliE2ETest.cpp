// The velko command run as a program against this machine: the status figures
// against the kernel's own, top's limit and order, find and quit on a child this test
// starts, ports on a listener this test opens, and bad usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/Process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velko::e2e::Outcome;

// Runs the built velko program as a child process and checks its output and exit status, using the
// kernel's own figures or recorded tables as the reference. The fixture gives each test a private
// folder and two ways to run: one returns the raw outcome, the other also expects exit 0 and JSON.
// Tests that need a known process start a renamed sleep there and wait for its exec before asking
// velko about it. Variables set here reach velko by inheritance, so local destructors put them
// back. Exit 1 stands for a refusal or failure, 2 for bad usage.
const std::string velkoBin = VELKO_BIN "/velko";

// Reads key and number pairs until the wanted key turns up and converts its kB figure to bytes:
// 16000000 kB gives 16384000000. Returns 0 when the file can't be read or the key is absent, which
// then fails the comparison with velko's total.
uint64_t memTotalBytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    while (in >> key >> kb) {
        if (key == "MemTotal:") return kb * 1024;
        // Drops the rest of the line, the unit included, so that the next read starts at a key.
        // Without it "kB" would be taken as a key and the number after it would fail to parse.
        in.ignore(256, '\n');
    }
    return 0;
}

struct RootSpace {
    uint64_t total = 0, free = 0;
};

// Both sizes are counted in f_frsize units, and widened before multiplying so the product can't
// overflow a narrower type. Free is f_bavail, the space open to ordinary users, which is less than
// f_bfree where the file system keeps a reserve for root. A failed call gives two zeros.
RootSpace rootSpace() {
    struct statvfs st {};
    if (::statvfs("/", &st) != 0) return {};
    return {static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
            static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

// A copy of sleep under a name no other process on the machine has, started with
// fork and exec so that, when the test runs as root, the child can run as an
// ordinary user (velko refuses to quit the system's own processes).
class Sleeper {
public:
    // Copies the program, makes it executable for everyone, then forks and execs it. A failed fork
    // leaves pid_ at -1, which running() reports as false and the destructor skips. The
    // constructor returns without waiting for the exec, so callers wait on running() first.
    Sleeper(const fs::path& dir, const std::string& name) : path_(dir / name) {
        const fs::path sleep = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
        fs::copy_file(sleep, path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        // Built before the fork, so the child has no string to allocate between fork and exec.
        const std::string program = path_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            // The group goes first: once the user id is given up, the process may no longer change
            // its group. If either step fails the child exits rather than run on as root, where
            // velko would refuse to quit it.
            if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
            ::execl(program.c_str(), program.c_str(), "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Kills and reaps the child unless ended() has already reaped it. A reaped pid can be given to
    // another process, so signalling it again could hit a stranger.
    ~Sleeper() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The object owns one child process; a copy would kill and reap the same pid a second time.
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    pid_t pid() const { return pid_; }
    std::string name() const { return path_.filename().string(); }

    // Until the copy has replaced the forked test in the child (its exe link names it).
    bool running() const {
        // With the error code a link that can't be read yields an empty path, which never equals
        // path_. A child that has exited but isn't reaped yet therefore counts as not running.
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == path_;
    }
    // True once the child has ended, waiting at most `limit`.
    bool ended(std::chrono::milliseconds limit) {
        // waitpid with WNOHANG returns the pid only when the child has ended, and reaps it in the
        // same call; 0 means it still runs. The result is kept in ended_ so that the destructor
        // leaves the pid alone. Once this has returned true there is no child left to wait for.
        return ended_ = velko::e2e::eventually(
                   [&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
    }

private:
    fs::path path_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

class VelkoCommand : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in the buffer it is given, so the pattern must be writable and
    // holds the real path afterwards. It creates the folder for its owner alone, hence the wider
    // permissions below.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-cli-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The sleeper copies live here and may run as another user.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    void TearDown() override {
        // Clean-up errors are dropped, so a leftover file can't fail a test. A Sleeper is a local
        // of the test body and is gone by now, so no child still runs from this folder.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    Outcome velko(const std::vector<std::string>& args) {
        return velko::e2e::run(velkoBin, args, dir.string(), std::chrono::seconds(30));
    }

    // Runs a command that prints JSON and parses it; fails the test otherwise.
    json velkoJson(const std::vector<std::string>& args) {
        // The checks here are EXPECTs because gtest's ASSERT macros can only be used in functions
        // that return void. Parsing with exceptions off gives a discarded value on bad input, so
        // callers assert the shape they need before they index into it.
        const auto r = velko(args);
        EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
        auto doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        return doc;
    }

    // The pid keeps test programs running side by side apart: "vkf" in process 4711 becomes
    // "vkf4711".
    std::string uniqueName(const char* prefix) const { return prefix + std::to_string(::getpid()); }

    fs::path dir;
};

TEST_F(VelkoCommand, StatusJsonReportsThisMachine) {
    // Free space is sampled on both sides of the run, since velko reads it at some moment in
    // between.
    const RootSpace before = rootSpace();
    const json s = velkoJson({"status", "--json"});
    const RootSpace after = rootSpace();
    ASSERT_TRUE(s.is_object());

    EXPECT_EQ(s["cpu"]["cores"].get<int64_t>(), ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(s["memory"]["total"].get<uint64_t>(), memTotalBytes());
    EXPECT_EQ(s["disk"]["total"].get<uint64_t>(), before.total);
    // Other programs write to the disk meanwhile: free space must lie within what
    // statvfs saw around the run, give or take 64 MB.
    const uint64_t slack = 64ull << 20;
    const auto free = s["disk"]["free"].get<uint64_t>();
    // The slack is added to the free figure instead of taken from the minimum, because unsigned
    // subtraction would wrap on a nearly full disk. With 5000 MB before and 4900 MB after,
    // anything from 4836 to 5064 MB passes.
    EXPECT_GE(free + slack, std::min(before.free, after.free));
    EXPECT_LE(free, std::max(before.free, after.free) + slack);
    EXPECT_FALSE(s["network"]["interface"].get<std::string>().empty());
    EXPECT_GT(s["processes"].get<int64_t>(), 0);
    EXPECT_GT(s["apps"].get<int64_t>(), 0);
    EXPECT_TRUE(s["problems"].is_array());
}

TEST_F(VelkoCommand, StatusTextNamesEveryArea) {
    const auto r = velko({"status"});
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    // The leading line break lets the first line match the same pattern as the others: an area
    // counts only at the start of a line and followed by a space, so the word inside another
    // line's text doesn't.
    const std::string lines = "\n" + r.out;
    for (const char* area : {"CPU", "Memory", "GPU", "Disk", "Network", "Heat", "Fans", "Power",
                             "Battery", "Processes", "Problems"})
        EXPECT_NE(lines.find(std::string("\n") + area + " "), std::string::npos) << area << " in\n"
                                                                                 << r.out;
}

TEST_F(VelkoCommand, TopKeepsTheLimitAndTheOrder) {
    // The key is the JSON field the rows must descend by. The first case names no metric and so
    // also pins the default order, by processor use.
    struct Case {
        std::vector<std::string> args;
        size_t limit;
        const char* key;
    };
    for (const auto& c :
         std::vector<Case>{{{"top", "--limit", "3", "--json"}, 3, "cpu_percent"},
                           {{"top", "--metric", "memory", "--limit", "5", "--json"}, 5, "memory"},
                           {{"top", "--limit", "0", "--json"}, 0, "cpu_percent"}}) {
        const json rows = velkoJson(c.args);
        ASSERT_TRUE(rows.is_array());
        // At most, not exactly, since a machine may run fewer apps than asked for. For limit 0
        // this means an empty list, not an unlimited one.
        EXPECT_LE(rows.size(), c.limit);
        if (c.limit > 0) {
            EXPECT_FALSE(rows.empty());
        }
        // Starting at 1 compares each row with the one before it and does nothing for lists of no
        // or one row. Equal values may follow each other.
        for (size_t i = 1; i < rows.size(); ++i)
            EXPECT_GE(rows[i - 1][c.key].get<double>(), rows[i][c.key].get<double>())
                << c.key << " row " << i;
    }
}

TEST_F(VelkoCommand, DemoDataReplacesTheAppListOnly) {
    // The limit must stay above the nine rows possible here: the app count of the status run below
    // is compared with this list, and a list cut short would not match it.
    const json top = velkoJson({"--demo-data", "top", "--limit", "20", "--json"});
    ASSERT_TRUE(top.is_array());
    std::vector<std::string> names;
    for (const auto& r : top) names.push_back(r["name"].get<std::string>());
    for (const char* demo : {"Google Chrome", "Microsoft Teams", "Spotify", "Safari", "Photos",
                             "Music", "Mail", "Notes"})
        EXPECT_NE(std::find(names.begin(), names.end(), demo), names.end()) << demo;
    // The demo list plus, at most, the machine's own system group.
    EXPECT_GE(names.size(), 8u);
    EXPECT_LE(names.size(), 9u);

    // The demo Chrome, and at most the machine's own system group (a real browser's
    // helper processes, such as another test's headless one, are the system's there).
    const json found = velkoJson({"--demo-data", "find", "chrome", "--json"});
    ASSERT_GE(found.size(), 1u) << found.dump();
    ASSERT_LE(found.size(), 2u) << found.dump();
    EXPECT_EQ(found[0]["bundle_id"].get<std::string>(), "com.google.Chrome");
    EXPECT_EQ(found[0]["matching_processes"].size(), 4u);
    // A second match is accepted only if it is the system group, recognised by pid 1.
    if (found.size() == 2) {
        EXPECT_EQ(found[1]["pid"].get<int64_t>(), 1) << found.dump();
    }

    // The rest of the snapshot is still this machine's.
    const json status = velkoJson({"--demo-data", "status", "--json"});
    EXPECT_EQ(status["cpu"]["cores"].get<int64_t>(), ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(status["apps"].get<size_t>(), names.size());
}

// Covers unknown, wrongly cased, negative, missing and unparsable values. The interval cases
// include a number that is positive but tiny, and one just under 0.1, an interval that the traffic
// test records with. Each case must also explain itself on stderr.
TEST_F(VelkoCommand, BadUsageExitsWithTwo) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"top", "--metric", "nope"},
                                               {"top", "--metric", "CPU"},
                                               {"top", "--limit", "-1"},
                                               {"find"},
                                               {"quit"},
                                               {"record", "--interval", "0"},
                                               {"record", "--interval", "-1"},
                                               {"record", "--interval", "soon"},
                                               {"record", "--interval", "1e-300"},
                                               {"record", "--interval", "0.09"},
                                               {"nosuchcommand"}}) {
        const auto r = velko(args);
        // The message shows the second word only if there is one, since some cases have just a
        // command.
        EXPECT_EQ(r.status, std::optional<int>(2))
            << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(VelkoCommand, VersionAndHelpLeaveTheHomeFolderAlone) {
    const fs::path home = dir / "home";
    fs::create_directory(home);
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because the pointer getenv returns may no longer be valid after setenv
    // changes the variable. With XDG_DATA_HOME unset as well, a data folder placed by default
    // under the home folder would show up in the empty one.
    const std::string savedHome = oldHome ? oldHome : "";
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string savedData = oldData ? oldData : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    // Puts the environment back however the test is left. The flags tell a variable that was unset
    // from one that was empty; XDG_DATA_HOME needs no else branch because the test has already
    // removed it.
    struct Restore {
        bool hadHome, hadData;
        std::string home, data;
        ~Restore() {
            if (hadHome)
                ::setenv("HOME", home.c_str(), 1);
            else
                ::unsetenv("HOME");
            if (hadData) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        }
    } restore{oldHome != nullptr, oldData != nullptr, savedHome, savedData};

    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"},
                                                                  {"--help"},
                                                                  {"record", "--help"},
                                                                  {"history", "series", "--help"},
                                                                  {"log", "--help"}}) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const auto r = velko(args);
        EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
        EXPECT_FALSE(r.out.empty());
        // The streamed path is evaluated only when the check fails, that is, when the folder holds
        // at least one entry; for an empty folder there would be nothing to dereference.
        EXPECT_TRUE(fs::is_empty(home)) << fs::begin(fs::directory_iterator(home))->path();
    }
}

TEST_F(VelkoCommand, LogWriteFailsLoudlyAndTailShowsEveryEntry) {
    const std::string file = (dir / "hooks.log").string();
    // The message holds a real line break. It must come back as a backslash and an n within one
    // entry, so a message can't pass itself off as a second entry. The raw line appended next is
    // not valid UTF-8 and must survive as text with a replacement character, between its
    // neighbours.
    ASSERT_EQ(velko({"log", "write", "--file", file, "one\nforged"}).status, std::optional<int>(0));
    { std::ofstream(file, std::ios::app | std::ios::binary) << "caf\xe9\n"; }
    ASSERT_EQ(velko({"log", "write", "--file", file, "two"}).status, std::optional<int>(0));
    const json lines = velkoJson({"log", "tail", "--file", file, "--json"});
    // Three lines for three writes: the line break in the first added none, and the undecodable
    // one was not dropped.
    ASSERT_EQ(lines.size(), 3u) << lines.dump();
    EXPECT_NE(lines[0].get<std::string>().find("one\\nforged"), std::string::npos);
    EXPECT_EQ(lines[1], "caf\ufffd");
    EXPECT_NE(lines[2].get<std::string>().find("two"), std::string::npos);

    // Linux lets /dev/full be opened but fails writes to it with "no space left", so this reaches
    // the write error itself, not a failed open. The exit is 1 because the usage was right.
    const auto full = velko({"log", "write", "--file", "/dev/full", "lost"});
    EXPECT_EQ(full.status, std::optional<int>(1));
    EXPECT_NE(full.err.find("Couldn't write to the hook log at /dev/full"), std::string::npos)
        << full.err;
}

// `--version` alone and `log write` are answered before the whole command tree is
// built: the same answers as through the whole tree, and a message may be any words,
// other commands' names included.
TEST_F(VelkoCommand, ShortPathsAnswerAsTheWholeTreeDoes) {
    const auto alone = velko({"--version"});
    // The extra option in front takes this call off the short path, so the comparison covers both
    // routes.
    const auto whole = velko({"--json", "--version"});
    EXPECT_EQ(alone.status, std::optional<int>(0));
    EXPECT_EQ(alone.out, whole.out);
    EXPECT_EQ(alone.out.rfind("velko ", 0), 0u) << alone.out;

    const std::string file = (dir / "hooks.log").string();
    // Again one call through the whole tree and one on the short path. The words "status", "ports"
    // and "top" are also commands, yet here they must end up in the message, separate words joined
    // by one space.
    ASSERT_EQ(velko({"--json", "log", "write", "--file", file, "status", "ports"}).status,
              std::optional<int>(0));
    ASSERT_EQ(velko({"log", "write", "--file", file, "top", "--json"}).status,
              std::optional<int>(0));
    const json lines = velkoJson({"log", "tail", "--file", file, "--json"});
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    EXPECT_NE(lines[0].get<std::string>().find("  status ports"), std::string::npos) << lines;
    EXPECT_NE(lines[1].get<std::string>().find("  top"), std::string::npos) << lines;

    const auto missing = velko({"log", "write"});
    EXPECT_EQ(missing.status, std::optional<int>(2));
    EXPECT_NE(missing.err.find("message is required"), std::string::npos) << missing.err;
    const auto unknown = velko({"log", "write", "--bogus", "x"});
    EXPECT_EQ(unknown.status, std::optional<int>(2));
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos) << unknown.err;
}

// A query that can't be read must not look like one that found nothing: it exits with 2, names the
// faulty term in curly quotes and never prints "Nothing matches".
TEST_F(VelkoCommand, FindNamesTheTermItCannotRead) {
    for (const std::string query : {"cpu>abc", "/[/", "chrome pid:x"}) {
        SCOPED_TRACE(query);
        const auto r = velko({"find", query});
        EXPECT_EQ(r.status, std::optional<int>(2));
        EXPECT_EQ(r.out.find("Nothing matches"), std::string::npos) << r.out;
        // In the last query only the second term is wrong, so the message must quote "pid:x" alone
        // and not the whole query.
        const std::string term = query.rfind("chrome ", 0) == 0 ? "pid:x" : query;
        EXPECT_NE(r.err.find("\u201c" + term + "\u201d"), std::string::npos) << r.err;

        const auto doc = velko({"--json", "find", query});
        EXPECT_EQ(doc.status, std::optional<int>(2));
        const json parsed = json::parse(doc.out, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << doc.out;
        // With --json the failure is still a document on stdout, so a script can read the reason
        // without parsing stderr.
        EXPECT_EQ(parsed["available"], false);
        EXPECT_NE(parsed["reason"].get<std::string>().find(term), std::string::npos);
    }
}

TEST_F(VelkoCommand, FindListsAChildByName) {
    Sleeper child(dir, uniqueName("vkf"));
    // Before the exec the child is still a copy of this test program and would not be found under
    // its new name.
    ASSERT_TRUE(velko::e2e::eventually([&] { return child.running(); }));

    const json rows = velkoJson({"find", child.name(), "--json"});
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["name"].get<std::string>(), child.name());
    EXPECT_EQ(rows[0]["pid"].get<int64_t>(), child.pid());
    ASSERT_EQ(rows[0]["matching_processes"].size(), 1u);
    EXPECT_EQ(rows[0]["matching_processes"][0]["pid"].get<int64_t>(), child.pid());

    const auto text = velko({"find", child.name()});
    EXPECT_NE(text.out.find(std::to_string(child.pid())), std::string::npos) << text.out;
    // One letter more than the real name matches nothing. The query itself is valid, so the exit
    // is 0, unlike the unreadable ones above.
    const auto none = velko({"find", child.name() + "x"});
    EXPECT_EQ(none.status, std::optional<int>(0));
    EXPECT_NE(none.out.find("Nothing matches"), std::string::npos) << none.out;
}

// The order matters: the two refusals come first and each is followed by a check that the child
// still runs, since the last call ends it.
TEST_F(VelkoCommand, QuitAsksOrRefusesAndEndsAChildWithYes) {
    Sleeper child(dir, uniqueName("vkq"));
    ASSERT_TRUE(velko::e2e::eventually([&] { return child.running(); }));

    // No terminal to ask on and no --yes: refused, the child lives on.
    const auto refused = velko({"quit", child.name()});
    EXPECT_EQ(refused.status, std::optional<int>(1));
    EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
    EXPECT_TRUE(child.running());

    const auto unknown = velko({"quit", child.name() + "x", "--yes"});
    EXPECT_EQ(unknown.status, std::optional<int>(1));
    EXPECT_NE(unknown.err.find("No running app matches"), std::string::npos) << unknown.err;
    EXPECT_TRUE(child.running());

    const json done = velkoJson({"quit", child.name(), "--yes", "--json"});
    EXPECT_TRUE(done["ok"].get<bool>());
    EXPECT_TRUE(done["quit"].get<bool>());
    EXPECT_EQ(done["verdict"].get<std::string>(),
              "Quit " + child.name() + "? 1 process will close.");
    EXPECT_EQ(done["app"]["name"].get<std::string>(), child.name());
    // velko's report alone is not proof; the child is this test's own, so waiting for it shows
    // that it really ended.
    EXPECT_TRUE(child.ended(std::chrono::seconds(5)));
}

TEST_F(VelkoCommand, QuitRefusesTheSystemsOwnProcesses) {
    // A recorded process table, so the operating system's group is known whatever runs
    // here: systemd (pid 1) and a process without an executable (pid 4300) form it. No
    // --yes is given, so even a wrong verdict could not signal anything on this machine.
    ::setenv("VELKO_PROC_ROOT", VELKO_FIXTURES "/linux/processes/proc", 1);
    // Removes the variable when the test returns, early on a failed assertion too, so that later
    // tests in this program see the real process table again.
    struct Unset {
        ~Unset() { ::unsetenv("VELKO_PROC_ROOT"); }
    } unset;

    // The name in either case and the pid of a member must all lead to the same group.
    for (const std::string name : {"System", "system", "4300"}) {
        SCOPED_TRACE(name);
        const auto r = velko({"quit", name, "--json"});
        EXPECT_EQ(r.status, std::optional<int>(1));
        const json doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_FALSE(doc["ok"].get<bool>());
        // A refusal leaves the field out altogether; a successful quit has it set to true.
        EXPECT_FALSE(doc.contains("quit"));
        EXPECT_EQ(doc["app"]["id"].get<std::string>(), "system:System");
        EXPECT_NE(r.err.find("System is part of System and won't be quit."), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("macOS"), std::string::npos) << r.err;
    }
}

TEST_F(VelkoCommand, QuitTakesANumberAsAPidFirstAndABlankNameAsNothing) {
    // The recorded table: python3.11 runs as pid 4242; pid 1 is the system's. No --yes is
    // given and there is no terminal, so nothing here can signal a process.
    ::setenv("VELKO_PROC_ROOT", VELKO_FIXTURES "/linux/processes/proc", 1);
    struct Unset {
        ~Unset() { ::unsetenv("VELKO_PROC_ROOT"); }
    } unset;

    // Each query is paired with words its refusal must contain. Pid 4242 exists and wins as a pid.
    // No pid 11 exists, so it falls back to names and finds the 11 in python3.11. The 1 would
    // match that name too, but pid 1 exists and comes first.
    struct Case {
        std::string query, words;
    } cases[] = {
        {"4242", "Not asking without a terminal: run velko quit 4242 --yes to quit python3.11."},
        {"11", "to quit python3.11."},  // no such pid: a name that holds the digits
        {"1", "part of"},  // pid 1 is the system's own, not an app whose name holds a 1
        {"", "No running app matches \u201c\u201d."},
        {"   ", "No running app matches \u201c   \u201d."},
        {"0", "No running app matches \u201c0\u201d"},
        {"-1", "No running app matches \u201c-1\u201d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.query + "\"");
        // The query is passed even when blank, so an empty name is an argument that matches
        // nothing and exits with 1, while quit without an argument is bad usage and exits with 2.
        const auto r = velko({"quit", c.query});
        EXPECT_EQ(r.status, std::optional<int>(1));
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
}

TEST_F(VelkoCommand, AwakeSaysWhenTheInhibitorListCannotBeRead) {
    // Whatever this machine has: velko must agree with the tool itself.
    const int raw = std::system("systemd-inhibit --list --no-pager >/dev/null 2>&1");
    // A missing tool makes the shell exit with 127, so it counts as not answering, just like a
    // tool that runs and fails. The output is discarded because only the status matters here.
    const bool toolAnswers = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    const auto text = velko({"awake"});
    const auto doc = velko({"awake", "--json"});
    const json parsed = json::parse(doc.out, nullptr, false);
    if (toolAnswers) {
        EXPECT_EQ(text.status, std::optional<int>(0)) << text.err;
        EXPECT_TRUE(parsed.is_array()) << doc.out;
        return;
    }
    EXPECT_EQ(text.status, std::optional<int>(1));
    EXPECT_EQ(text.out.find("Nothing is keeping"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("systemd-inhibit"), std::string::npos) << text.err;
    EXPECT_EQ(doc.status, std::optional<int>(1));
    ASSERT_TRUE(parsed.is_object()) << doc.out;
    EXPECT_EQ(parsed["available"], false);
    // Text and JSON must give the same reason word for word; the text form only adds the line
    // break.
    EXPECT_EQ(parsed["reason"].get<std::string>() + "\n", text.err);
}

TEST_F(VelkoCommand, PortsAndFindByPortSeeAListenerOfThisTest) {
    // Close-on-exec keeps velko from inheriting the listener. Otherwise velko itself would hold
    // the port as well, and this test would not be its single owner.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one and tests can run side by side;
    // getsockname reads back which it was.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    const json ports = velkoJson({"ports", "--json"});
    // Both runs must finish before the socket is closed. It is closed ahead of the assertions so
    // that a failing one can't leave it open.
    const json byPort = velkoJson({"find", "port:" + std::to_string(port), "--json"});
    ::close(fd);
    ASSERT_TRUE(ports.is_array());
    bool found = false;
    for (const auto& owner : ports) {
        // Each entry wraps the listener in an object called "port", which has the number in a
        // field of the same name.
        const json& p = owner["port"];
        if (p["port"].get<int>() == port) {
            found = true;
            EXPECT_EQ(p["pid"].get<int64_t>(), ::getpid());
            EXPECT_EQ(p["address"].get<std::string>(), "127.0.0.1");
            EXPECT_TRUE(p["isLocalOnly"].get<bool>());
            const std::string kind = owner["holderKind"].get<std::string>();
            EXPECT_TRUE(kind == "Project" || kind == "Homebrew" || kind == "App" || kind == "macOS")
                << kind;
        }
    }
    EXPECT_TRUE(found) << "port " << port << " not in " << ports.dump();

    ASSERT_TRUE(byPort.is_array());
    // Exactly one app with one process: the query must pick out the holder of the port, not the
    // other processes of its app.
    ASSERT_EQ(byPort.size(), 1u) << byPort.dump();
    ASSERT_EQ(byPort[0]["matching_processes"].size(), 1u) << byPort.dump();
    EXPECT_EQ(byPort[0]["matching_processes"][0]["pid"].get<int64_t>(), ::getpid());
}

}  // namespace
