/*
 * Checks how Inspector gathers the facts about one process and presents them as details, as a text
 * report and as JSON. Signature and architecture rules are tried alone; the fixture then installs
 * fakes for processes, descriptors, network, signing, images and clock, which its tests script
 * before calling Inspector::details. The separate text and JSON tests fill a ProcessDetails by
 * hand. The live test forks a real sleep process, waits until it is ready, and compares what is
 * reported with what the process was given.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "ProcInfo.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeCodeSigning.hpp"
#include "fakes/FakeDescriptors.hpp"
#include "fakes/FakeExecutables.hpp"
#include "fakes/FakeFacts.hpp"
#include "fakes/FakeNetwork.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "platform/System.hpp"
#include "velko/Format.hpp"
#include "velko/Inspector.hpp"
#include "velko/Json.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;
using platform::SigningInformation;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    // getline yields no extra empty entry after a final newline, so report.back() in the tests is
    // the last printed line.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The indexes of the lines beginning with each prefix, in the order asked; -1 when absent.
std::vector<int> positions(const std::vector<std::string>& report,
                           const std::vector<std::string>& prefixes) {
    std::vector<int> out;
    for (const auto& prefix : prefixes) {
        int at = -1;
        for (size_t i = 0; i < report.size(); ++i)
            if (report[i].rfind(prefix, 0) == 0) {
                at = static_cast<int>(i);
                break;
            }
        out.push_back(at);
    }
    return out;
}

// ---- Signatures ----

TEST(InspectorSignatureTest, SummaryRules) {
    auto signing = std::make_shared<fakes::FakeCodeSigning>();
    SigningInformation developer;
    developer.teamIdentifier = "ABCDE12345";
    developer.flags = SigningInformation::runtimeFlag;
    developer.certificateSubjects = {"Developer ID Application: Example Ltd (ABCDE12345)",
                                     "Developer ID CA"};
    // Booleans, a string, a number and an array, to pin down below how each is written as text.
    developer.entitlements =
        nlohmann::json{{"com.apple.security.app-sandbox", true},
                       {"com.apple.security.network.client", false},
                       {"com.apple.application-identifier", "ABCDE12345.com.example"},
                       {"com.apple.developer.team-count", 3},
                       {"keychain-access-groups", {"a", "b"}}};
    signing->set("/Applications/Example.app", developer);
    signing->set("/Applications/Tampered.app", developer, /*valid=*/false);
    signing->set("/usr/sbin/daemon", developer);
    signing->set("/home/dev/bin/tool", SigningInformation{});
    signing->set("/home/dev/bin/broken", SigningInformation{}, /*valid=*/false);
    signing->adhoc("/home/dev/bin/adhoc");
    // Both flags at once: the summary still says ad hoc, while hardened follows the runtime flag.
    SigningInformation adhocRuntime;
    adhocRuntime.flags = SigningInformation::adhocFlag | SigningInformation::runtimeFlag;
    signing->set("/home/dev/bin/adhoc-invalid", adhocRuntime, false);
    platform::ScopedSystem scoped{[&](platform::System& s) {
        s.codeSigning = signing;
        s.facts = std::make_shared<fakes::FakeFacts>();  // a Mac's words and locations
        s.apps = nullptr;
    }};

    struct Case {
        const char* path;
        const char* summary;
        bool hardened;
    };
    // An invalid signature adds a suffix to developer and ad hoc summaries but not to Unsigned,
    // and hardened ignores validity. A system location overrules the certificates: daemon carries
    // a developer certificate yet is named Apple (macOS), with hardened still read from its flags.
    const Case cases[] = {
        {"/Applications/Example.app", "Developer ID Application: Example Ltd (ABCDE12345)", true},
        {"/Applications/Tampered.app",
         "Developer ID Application: Example Ltd (ABCDE12345) \u2014 invalid", true},
        {"/usr/sbin/daemon", "Apple (macOS)", true},  // whatever certificates it carries
        {"/home/dev/bin/tool", "Unsigned", false},
        {"/home/dev/bin/broken", "Unsigned", false},  // an unsigned file is not also "invalid"
        {"/home/dev/bin/adhoc", "Ad hoc", false},
        {"/home/dev/bin/adhoc-invalid", "Ad hoc \u2014 invalid", true},
        {"/home/dev/bin/no-code-object", "Unknown", false},
        {"", "Unknown", false},
        // No code object, but the operating system's own locations are named by path.
        {"/usr/bin/env", "Apple (macOS)", false},
        {"/System/Library/CoreServices/Finder.app", "Apple (macOS)", false},
    };
    for (const auto& c : cases) {
        auto s = Inspector::signature(c.path);
        EXPECT_EQ(s.summary, c.summary) << c.path;
        EXPECT_EQ(s.hardened, c.hardened) << c.path;
    }

    auto s = Inspector::signature("/Applications/Example.app");
    EXPECT_EQ(s.team, "ABCDE12345");
    EXPECT_TRUE(s.sandboxed);
    // Values become strings: true and false turn into 1 and 0, numbers into digits, strings stay
    // without quotes, and an array keeps its JSON form.
    EXPECT_EQ(s.entitlements, (std::map<std::string, std::string>{
                                  {"com.apple.security.app-sandbox", "1"},
                                  {"com.apple.security.network.client", "0"},
                                  {"com.apple.application-identifier", "ABCDE12345.com.example"},
                                  {"com.apple.developer.team-count", "3"},
                                  {"keychain-access-groups", "[\"a\",\"b\"]"}}));
    EXPECT_EQ(Inspector::signature("/home/dev/bin/tool").team, "");
    // With no record and no system location, the result equals a default-constructed Signature, so
    // Unknown is the default summary.
    EXPECT_EQ(Inspector::signature("/home/dev/bin/no-code-object"), Inspector::Signature{});

    // A sandbox entry that is not true does not sandbox.
    SigningInformation text;
    text.entitlements = nlohmann::json{{"com.apple.security.app-sandbox", "yes"}};
    signing->set("/home/dev/bin/odd", text);
    EXPECT_FALSE(Inspector::signature("/home/dev/bin/odd").sandboxed);
}

// ---- Architecture ----

TEST(InspectorArchitectureTest, TranslatedNativeAndUnknown) {
    auto images = std::make_shared<fakes::FakeExecutables>();
    // Each pair is the architecture name and whether the process runs translated. Pid 13 has a
    // record with an empty name and 99 has no record; both come out as Unknown.
    images->architectures[10] = {"arm64", false};
    images->architectures[11] = {"x86_64", true};
    images->architectures[12] = {"x86_64", false};
    images->architectures[13] = {"", false};
    platform::ScopedSystem scoped{[&](platform::System& s) { s.executables = images; }};

    // On Apple silicon a native arm64 process is called Apple; with the flag off, the same record
    // gives the plain name arm64. A translated process is named for Rosetta whichever way the flag
    // is set.
    images->isAppleSilicon = true;
    EXPECT_EQ(Inspector::architecture(10), "Apple");
    EXPECT_EQ(Inspector::architecture(11), "Intel (Rosetta)");
    EXPECT_EQ(Inspector::architecture(99), "Unknown");

    images->isAppleSilicon = false;
    EXPECT_EQ(Inspector::architecture(10), "arm64");
    EXPECT_EQ(Inspector::architecture(11), "Intel (Rosetta)");
    EXPECT_EQ(Inspector::architecture(12), "x86_64");
    EXPECT_EQ(Inspector::architecture(13), "Unknown");
    EXPECT_EQ(Inspector::architecture(99), "Unknown");
}

// ---- Details over fakes ----

class InspectorFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "velko-inspect-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it gets the string's own writable buffer, and
        // dir holds the real path afterwards.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        root = dir;
        table->users[501] = "dev";
        images->isAppleSilicon = true;
    }
    void TearDown() override { fs::remove_all(root); }

    // A responsible pid equal to pid marks a process as responsible for itself; the remaining
    // fields keep their defaults.
    static ProcessSample sample(int32_t pid, int32_t ppid, std::string name, int32_t responsible) {
        ProcessSample p;
        p.pid = pid;
        p.ppid = ppid;
        p.name = std::move(name);
        p.responsiblePid = responsible;
        return p;
    }

    fs::path root;
    std::shared_ptr<fakes::FakeProcessTable> table = std::make_shared<fakes::FakeProcessTable>();
    std::shared_ptr<fakes::FakeDescriptors> descriptors =
        std::make_shared<fakes::FakeDescriptors>();
    std::shared_ptr<fakes::FakeCodeSigning> signing = std::make_shared<fakes::FakeCodeSigning>();
    std::shared_ptr<fakes::FakeExecutables> images = std::make_shared<fakes::FakeExecutables>();
    // Fixed 3725 seconds after the start time 1'700'000'000 given in AssemblesEveryField, which
    // makes the running time exact.
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(1'700'003'725.0);
    std::shared_ptr<fakes::FakeNetwork> network = std::make_shared<fakes::FakeNetwork>();
    // Must stay the last member: its lambda copies the pointers above into the System, so they
    // have to exist first.
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.processes = table;
        s.descriptors = descriptors;
        s.network = network;
        s.codeSigning = signing;
        s.executables = images;
        s.clock = clock;
        s.facts = std::make_shared<fakes::FakeFacts>();  // a platform that signs code
    }};
};

TEST_F(InspectorFakeTest, AssemblesEveryField) {
    // The bundle has to exist on disk because its Info.plist is read from there; the executable is
    // just a path and is never created.
    const fs::path bundle = root / "Editor.app";
    fs::create_directories(bundle / "Contents/MacOS");
    // The temporary stream is destroyed at the end of this statement, which closes the file and so
    // completes it before details reads it.
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.editor</string>"
           "<key>CFBundleShortVersionString</key><string>2.1</string>"
           "<key>LSMinimumSystemVersion</key><integer>13</integer>"
           "<key>NSHighResolutionCapable</key><true/>"
           "</dict></plist>\n";
    const std::string exe = (bundle / "Contents/MacOS/Editor").string();

    auto& p = table->add(42, exe, /*ppid=*/1, /*uid=*/501, /*startSec=*/1'700'000'000);
    p.arguments = ProcessArguments{{exe, "--new-window"}, {"HOME=/home/dev", "LANG=C"}};
    p.cwd = "/home/dev/src";
    // Memory is the fifth value, followed by the bytes read and written.
    p.usage = platform::ResourceUsageV6{0, 0, 0, 0, 50'000'000, 4096, 8192, 0, 0};
    // User and system time in nanoseconds: 2'500'000'000 is expected as 2.5 seconds.
    p.times = platform::ResourceUsageV4{2'500'000'000, 500'000'000};
    p.task = platform::TaskInfo{7};
    table->add(1, "/sbin/launchd", 0, 0);
    images->architectures[42] = {"arm64", false};
    images->memory[42] = {80'000'000, 12};
    SigningInformation info;
    info.teamIdentifier = "TEAM1";
    info.certificateSubjects = {"Developer ID Application: Example"};
    // Recorded under the bundle and not the executable, so details finds it only if it looks up
    // the bundle's path.
    signing->set(bundle.string(), info);
    descriptors->file(42, 3, "/home/dev/src/main.c");
    // Ports are scripted as 8080 twice and then 3000; the expected list is sorted and names 8080
    // once for both families.
    descriptors->listen(42, 4, 8080, "0.0.0.0", true);
    descriptors->listen(42, 5, 8080, "::", false);
    descriptors->listen(42, 6, 3000, "127.0.0.1", true);
    descriptors->file(42, 7, "/home/dev/src/notes.txt");

    // Children are picked by parent pid: 50 and 51 have parent 42, while 60 belongs to pid 1.
    const std::vector<ProcessSample> all{sample(42, 1, "Editor", 42), sample(50, 42, "helper", 42),
                                         sample(51, 42, "worker", 42), sample(60, 1, "other", 60)};
    auto d = Inspector::details(42, all);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pid, 42);
    EXPECT_EQ(d->ppid, 1);
    EXPECT_EQ(d->parentName, "launchd");
    EXPECT_EQ(d->name, "Editor");
    EXPECT_EQ(d->executable, exe);
    EXPECT_EQ(d->architecture, "Apple");
    EXPECT_EQ(d->arguments, (std::vector<std::string>{exe, "--new-window"}));
    EXPECT_EQ(d->environment, (std::vector<std::string>{"HOME=/home/dev", "LANG=C"}));
    EXPECT_EQ(d->user, "dev");
    EXPECT_EQ(d->bundleID, "com.example.editor");
    EXPECT_EQ(d->version, "2.1");
    EXPECT_EQ(d->bundlePath, bundle.string());
    EXPECT_EQ(d->startTime, 1'700'000'000.0);
    EXPECT_EQ(d->signature, "Developer ID Application: Example");  // the bundle's signature
    EXPECT_EQ(d->teamID, "TEAM1");
    EXPECT_DOUBLE_EQ(d->cpuUser, 2.5);
    EXPECT_DOUBLE_EQ(d->cpuSystem, 0.5);
    EXPECT_EQ(d->memory, 50'000'000u);
    EXPECT_EQ(d->peakMemory, 80'000'000u);
    EXPECT_EQ(d->threads, 7);
    EXPECT_EQ(d->pageIns, 12u);
    EXPECT_EQ(d->bytesRead, 4096u);
    EXPECT_EQ(d->bytesWritten, 8192u);
    EXPECT_EQ(d->listeningPorts, (std::vector<int>{3000, 8080}));
    EXPECT_EQ(d->openFiles,
              (std::vector<std::string>{"/home/dev/src/main.c", "/home/dev/src/notes.txt"}));
    EXPECT_EQ(d->children, (std::vector<int32_t>{50, 51}));
    EXPECT_EQ(d->launchedBy, "launchd");  // responsible for itself: the parent
    EXPECT_EQ(d->workingDirectory, "/home/dev/src");
    EXPECT_EQ(d->infoPlist.at("CFBundleIdentifier"), "com.example.editor");
    // Plist values are turned into text too: the integer 13 becomes "13" and true becomes "1".
    EXPECT_EQ(d->infoPlist.at("LSMinimumSystemVersion"), "13");
    EXPECT_EQ(d->infoPlist.at("NSHighResolutionCapable"), "1");

    auto report = lines(Inspector::text(*d));
    EXPECT_EQ(report[0], "Editor (PID 42)");
    EXPECT_EQ(report[1], "Parent: launchd (1)");
    EXPECT_EQ(report[3], "Running for: " + Fmt::duration(3725));
    EXPECT_NE(std::find(report.begin(), report.end(), "Bundle ID: com.example.editor"),
              report.end());
    EXPECT_NE(std::find(report.begin(), report.end(), "Version: 2.1"), report.end());
    EXPECT_NE(std::find(report.begin(), report.end(),
                        "Signature: Developer ID Application: Example  Team ID: TEAM1"),
              report.end());
    EXPECT_NE(std::find(report.begin(), report.end(), "CPU time: 2.5s user, 0.5s system"),
              report.end());
    EXPECT_NE(std::find(report.begin(), report.end(), "Threads: 7  Page-ins: 12"), report.end());
    EXPECT_NE(std::find(report.begin(), report.end(), "Listening ports: 3000, 8080"), report.end());
    EXPECT_EQ(report.back(), "  /home/dev/src/notes.txt");
}

// The responsible process gives the name if it is another process and has one; otherwise the
// parent does, here pid 30, zsh. The table stays the same for all cases and only the sample
// changes.
TEST_F(InspectorFakeTest, LaunchedByTheResponsibleProcess) {
    table->add(42, "/usr/local/bin/tool", 30, 501);
    table->add(30, "/bin/zsh", 1, 501);
    table->add(77, "/opt/apps/Terminal", 1, 501);
    struct Case {
        std::vector<ProcessSample> all;
        const char* launchedBy;
    };
    // Pid 20 is in the sample but not the table, so the first name can come from the sample alone;
    // 77 is the reverse, and 99 is in neither.
    const Case cases[] = {
        {{sample(42, 30, "tool", 20), sample(20, 1, "Terminal", 20)}, "Terminal"},  // in the sample
        {{sample(42, 30, "tool", 77)}, "Terminal"},  // not sampled: asked of the process table
        {{sample(42, 30, "tool", 99)}, "zsh"},       // gone: its name is empty, so the parent
        {{sample(42, 30, "tool", 42)}, "zsh"},       // responsible for itself
        {{}, "zsh"},                                 // not in the sample at all
    };
    for (const auto& c : cases) {
        auto d = Inspector::details(42, c.all);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->launchedBy, c.launchedBy);
    }
}

TEST_F(InspectorFakeTest, ConnectionsWithTheirBytesInDescriptorOrder) {
    table->add(42, "/usr/bin/server", 1, 501);
    // The third argument ties a descriptor to the network socket of the same number, so 7001 and
    // 7002 find their byte counts and 9999 finds nothing.
    descriptors->socket(42, 3, 7001);
    descriptors->socket(42, 4, 9999);  // a local socket: not in the TCP table
    descriptors->socket(42, 5, 7002);
    auto& served = network->socket(7001, 1'500'000, 2'048);
    served.localAddress = "127.0.0.1";
    served.localPort = 5432;
    served.remoteAddress = "127.0.0.1";
    served.remotePort = 40001;
    auto& listener = network->socket(7002, 0, 0);
    listener.ipv4 = false;
    listener.state = "LISTEN";
    listener.localAddress = "::1";
    listener.localPort = 8080;
    listener.remoteAddress = "::";
    network->socket(8000, 5, 5);  // someone else's

    auto d = Inspector::details(42, {});
    ASSERT_TRUE(d);
    const std::vector<ProcessConnection> expected{
        {"127.0.0.1", 5432, "127.0.0.1", 40001, "ESTABLISHED", 1'500'000, 2'048},
        {"::1", 8080, "::", 0, "LISTEN", 0, 0},
    };
    EXPECT_EQ(d->connections, expected);

    auto report = lines(Inspector::text(*d));
    auto at = std::find(report.begin(), report.end(), "Connections:");
    ASSERT_NE(at, report.end());
    ASSERT_GE(report.end() - at, 3);
    EXPECT_EQ(at[1], "  127.0.0.1:5432 \u2192 127.0.0.1:40001 ESTABLISHED  in " +
                         Fmt::bytes(1'500'000, 1) + "  out " + Fmt::bytes(2'048, 1));
    // A listener has no peer, so the arrow and remote address are dropped; an IPv6 address gets
    // brackets to set it apart from the port.
    EXPECT_EQ(at[2], "  [::1]:8080 LISTEN  in " + Fmt::bytes(0, 1) + "  out " + Fmt::bytes(0, 1));

    // The JSON form carries them; a document from before they were reported still reads.
    nlohmann::json j = *d;
    EXPECT_EQ(j.at("connections").at(0).at("received"), 1'500'000);
    EXPECT_EQ(j.at("connections").at(1).at("state"), "LISTEN");
    EXPECT_EQ(j.get<ProcessDetails>(), *d);
    // This key may be missing and then reads as empty, unlike launchedBy, whose absence fails the
    // decode in OptionalFieldsLeftOutAndStrictRead.
    j.erase("connections");
    EXPECT_TRUE(j.get<ProcessDetails>().connections.empty());
}

TEST_F(InspectorFakeTest, GoneProcessesAndShortRecords) {
    // A pid the table doesn't know gives an empty optional, not a record of blanks.
    EXPECT_FALSE(Inspector::details(404, {}));

    auto& p = table->add(43, "/home/dev/bin/job", 1, 501);
    p.bsd.reset();  // only the short record: started "now"
    p.usage.reset();
    p.task.reset();
    p.times.reset();
    auto d = Inspector::details(43, {});
    ASSERT_TRUE(d);
    // Without a start time the clock's present time stands in, so this is the fixed fake time.
    EXPECT_EQ(d->startTime, 1'700'003'725.0);
    EXPECT_EQ(d->memory, 0u);
    EXPECT_EQ(d->threads, 0);
    EXPECT_EQ(d->cpuUser, 0);
    EXPECT_EQ(d->architecture, "Unknown");
    EXPECT_EQ(d->signature, "Unknown");
    EXPECT_FALSE(d->workingDirectory);
    EXPECT_FALSE(d->bundleID);
    EXPECT_TRUE(d->infoPlist.empty());

    // Refused, but with the memory the kernel shows every user: that, and no disk totals.
    p.openUsage = platform::ResourceUsageV6{0, 0, 0, 0, 7'000'000, 0, 0, 0, 0};
    auto open = Inspector::details(43, {});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->memory, 7'000'000u);
    EXPECT_EQ(open->bytesRead + open->bytesWritten, 0u);

    auto report = lines(Inspector::text(*d));
    // Sections with nothing to show lose their heading too, while the signature and sandbox lines
    // below are printed even when unknown.
    EXPECT_EQ(positions(report, {"Bundle ID:", "Version:", "Working directory:", "Listening ports:",
                                 "Entitlements:", "Open files:"}),
              (std::vector<int>{-1, -1, -1, -1, -1, -1}));
    EXPECT_NE(std::find(report.begin(), report.end(), "Signature: Unknown  Team ID: \u2014"),
              report.end());
    EXPECT_NE(std::find(report.begin(), report.end(), "Hardened Runtime: No  Sandbox: No"),
              report.end());
}

TEST(InspectorTextTest, EntitlementsSortedAndOpenFilesCapped) {
    ProcessDetails d;
    d.name = "app";
    d.entitlements = {{"z.last", "1"}, {"a.first", "x"}};
    for (int i = 0; i < 250; ++i) d.openFiles.push_back("/tmp/f" + std::to_string(i));
    auto report = lines(Inspector::text(d));
    auto at = positions(report, {"Entitlements:", "Open files:"});
    ASSERT_GE(at[0], 0);
    EXPECT_EQ(report[at[0] + 1], "  a.first = x");
    EXPECT_EQ(report[at[0] + 2], "  z.last = 1");
    // at[1] is the index of the heading, so at[1] + 1 lines run up to and including it, and 200
    // paths follow. An equal size also proves that nothing comes after the list.
    ASSERT_EQ(report.size(), static_cast<size_t>(at[1] + 1 + 200));
    EXPECT_EQ(report.back(), "  /tmp/f199");
}

TEST(InspectorJsonTest, OptionalFieldsLeftOutAndStrictRead) {
    ProcessDetails d;
    d.pid = 5;
    d.arguments = {"a"};
    d.listeningPorts = {80};
    nlohmann::json j = d;
    for (const char* key : {"bundleID", "version", "bundlePath", "workingDirectory"})
        EXPECT_FALSE(j.contains(key));
    // There are 29 keys without the optionals. Setting bundleID and workingDirectory below makes
    // 31, while entitlements adds none because its key is present even when empty.
    EXPECT_EQ(j.size(), 29u);
    EXPECT_EQ(json::decode<ProcessDetails>(j), d);

    d.bundleID = "com.example";
    d.workingDirectory = "/";
    d.entitlements = {{"k", "v"}};
    j = d;
    EXPECT_EQ(j.size(), 31u);
    EXPECT_EQ(json::decode<ProcessDetails>(j), d);
    // A missing required key makes the whole decode fail and not fall back to a default.
    j.erase("launchedBy");
    EXPECT_FALSE(json::decode<ProcessDetails>(j));
    // Starts again from a full document, so the string in place of a number is the one thing
    // wrong.
    j = d;
    j["threads"] = "7";
    EXPECT_FALSE(json::decode<ProcessDetails>(j));
}

// ---- Live, on a child this test starts ----

class ChildProcess {
public:
    // A child that runs `sleep` in `cwd` with `env`, holding `fds` open, with a child of its own.
    ChildProcess(const std::string& cwd, const std::vector<int>& fds,
                 std::vector<std::string> env) {
        // Built before fork, so that the child only has to make plain system calls; allocating
        // memory between fork and exec can hang if another thread held the allocator's lock.
        std::vector<std::string> args{"sleep", "300", "1"};
        std::vector<char*> argv, envp;
        // The pointers refer into args and env, which must not change until exec.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            for (int fd : fds) ::fcntl(fd, F_SETFD, 0);  // survive the exec
            // Done before the inner fork so that both processes get the directory. _exit skips the
            // exit handlers and buffered output that the child copied from the test program.
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            if (::fork() == 0) {
                // The grandchild lets go of the files and the listener, so that they count for the
                // child alone.
                for (int fd : fds) ::close(fd);
                ::execve("/bin/sleep", argv.data(), envp.data());
                ::_exit(127);
            }
            ::execve("/bin/sleep", argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        // A failed fork leaves -1, and kill with -1 would signal every process this user may
        // signal.
        if (pid_ <= 0) return;
        // The grandchild must be found first: once the child dies it gets another parent and
        // children() no longer finds it. The child is then reaped by waitpid, which works for
        // direct children alone.
        for (int32_t c : children()) ::kill(c, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int32_t pid() const { return pid_; }
    std::vector<int32_t> children() const {
        std::vector<int32_t> out;
        for (int32_t p : ProcInfo::allPids())
            if (ProcInfo::parent(p) == pid_) out.push_back(p);
        return out;
    }
    // Waits until the child and its own child run sleep.
    bool ready() const {
        // Up to 400 tries with 10 ms between them, about four seconds.
        for (int i = 0; i < 400; ++i) {
            auto kids = children();
            // Between fork and exec a process still carries the test program's name, so the name
            // sleep shows that exec has happened and that the arguments and environment are the
            // new ones. kids[0] is read only after the size check.
            if (ProcInfo::name(pid_, ProcInfo::path(pid_)) == "sleep" && kids.size() == 1 &&
                ProcInfo::name(kids[0], ProcInfo::path(kids[0])) == "sleep")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

TEST(InspectorLiveTest, InspectsItsOwnChild) {
    std::string dir = (fs::temp_directory_path() / "velko-live-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The working directory comes back with links resolved, so the temporary path is resolved
    // before comparing.
    const std::string cwd = fs::canonical(dir).string();

    std::vector<int> fds;
    // More than the 200 files that the report prints, so the cap is tested on real descriptors.
    for (int i = 0; i < 250; ++i) {
        const std::string path = cwd + "/open-" + std::to_string(i) + ".txt";
        int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    fds.push_back(listener);

    auto child = std::make_unique<ChildProcess>(
        cwd, fds, std::vector<std::string>{"VELKO_PROBE=inspect", "LANG=C"});
    // The child has had its own copies since fork, so closing these ends just the test's hold on
    // them.
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(child->ready());
    const int32_t pid = child->pid();
    const int32_t grandchild = child->children().at(0);

    std::vector<ProcessSample> all;
    for (int32_t p : ProcInfo::allPids()) {
        ProcessSample s;
        s.pid = p;
        // A process may end while the list is being made; its parent then reads as 0.
        s.ppid = ProcInfo::parent(p).value_or(0);
        s.name = ProcInfo::name(p, ProcInfo::path(p));
        s.responsiblePid = p;
        all.push_back(s);
    }

    auto d = Inspector::details(pid, all);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pid, pid);
    EXPECT_EQ(d->ppid, ::getpid());
    EXPECT_EQ(d->name, "sleep");
    EXPECT_EQ(fs::path(d->executable).filename(), "sleep");
    EXPECT_EQ(d->arguments, (std::vector<std::string>{"sleep", "300", "1"}));
    EXPECT_EQ(d->environment, (std::vector<std::string>{"VELKO_PROBE=inspect", "LANG=C"}));
    EXPECT_EQ(d->workingDirectory, cwd);
    EXPECT_EQ(d->user, ProcInfo::userName(::getuid()));
    EXPECT_EQ(d->children, (std::vector<int32_t>{grandchild}));
    EXPECT_EQ(d->listeningPorts, (std::vector<int>{port}));
    // A lower bound, as the child also inherits descriptors such as standard output, which may be
    // files. The details keep the full list; only the text is capped.
    ASSERT_GE(d->openFiles.size(), 250u);
    EXPECT_NE(std::find(d->openFiles.begin(), d->openFiles.end(), cwd + "/open-0.txt"),
              d->openFiles.end());
    EXPECT_NE(std::find(d->openFiles.begin(), d->openFiles.end(), cwd + "/open-249.txt"),
              d->openFiles.end());
    // Linux signs nothing: a file of the distribution's packages is named by its package.
    if (fs::exists("/var/lib/dpkg/info/coreutils.list")) {
        EXPECT_EQ(d->signature.rfind("Package coreutils ", 0), 0u) << d->signature;
    }
    EXPECT_EQ(d->signature.find("Apple"), std::string::npos) << d->signature;
    EXPECT_EQ(d->launchedBy, d->parentName);  // responsible for itself
    EXPECT_GT(d->startTime, currentInstant() - 600);
    EXPECT_GT(d->threads, 0);
    // uname calls 64-bit ARM aarch64 where the details say arm64. On other machines the
    // architecture goes unchecked.
    utsname host{};
    ASSERT_EQ(::uname(&host), 0);
    const std::string machine = host.machine;
    if (machine == "x86_64") {
        EXPECT_EQ(d->architecture, "x86_64");
    } else if (machine == "aarch64") {
        EXPECT_TRUE(d->architecture == "arm64" || d->architecture == "Apple") << d->architecture;
    }

    auto report = lines(Inspector::text(*d));
    // The expected order of the report, with a Package line where the fakes' platform prints
    // Signature. Entries with text after the colon also check that value.
    const std::vector<std::string> order{"sleep (PID " + std::to_string(pid) + ")",
                                         "Parent: ",
                                         "Launched by: ",
                                         "Running for: ",
                                         "Executable: ",
                                         "Architecture: ",
                                         "User: ",
                                         "Working directory: " + cwd,
                                         "Arguments: sleep 300 1",
                                         "Package: ",
                                         "CPU time: ",
                                         "Memory: ",
                                         "Threads: ",
                                         "Read: ",
                                         "Listening ports: " + std::to_string(port),
                                         "Open files:"};
    auto at = positions(report, order);
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 0) << order[i];
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << order[i];
        }
    }
    ASSERT_GE(at.back(), 0);
    // Lines after the heading: the size minus its index minus one.
    EXPECT_EQ(report.size() - static_cast<size_t>(at.back()) - 1, 200u);  // the first 200 of 250+

    // Ends both sleep processes before their working directory is deleted.
    child.reset();
    fs::remove_all(cwd);
}

}  // namespace
}  // namespace velko
