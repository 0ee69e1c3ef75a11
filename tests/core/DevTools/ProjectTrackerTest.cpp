/*
 * Runs `ProjectTracker` over a real temporary folder tree and a faked system: process table,
 * descriptors, clock, OS facts and session. A test typically creates folders with marker files,
 * registers processes and listening ports, then scans and compares the projects, ports and idle
 * terminals that come back. A tracker carries folder roots, working directories and last-activity
 * dates from one scan to the next, so the order of scans, clock advances and edits is part of what
 * is tested. The last test needs no tracker and takes the result records through JSON and back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ProcInfo.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeDescriptors.hpp"
#include "fakes/FakeFacts.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "fakes/FakeSession.hpp"
#include "platform/System.hpp"
#include "velko/Json.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// The real uid of the test run. It is both the default owner of a process and the user the fake
// session reports, so processes count as "mine" unless a test says otherwise.
const uint32_t me = static_cast<uint32_t>(::getuid());
// Only has to differ from `me`. The sum is unsigned, so even a wrap-around gives another uid.
const uint32_t someoneElse = me + 1000;
// Seconds, as whole numbers in a double; expected dates are written as offsets from it, such as
// `t0 + 300`.
constexpr Instant t0 = 1'700'000'000.0;

// GoogleTest builds a new fixture for each test, so samples, app groups and fakes start out fresh
// and no tracker state leaks between tests.
class ProjectTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` needs the six trailing X's and overwrites them in place, which is why the
        // string is writable and is read again afterwards.
        std::string dir = (fs::temp_directory_path() / "velko-projects-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        // Resolves symbolic links in the temporary path (on macOS `/var` is a link to
        // `/private/var`), so expected paths have a single spelling.
        base = fs::canonical(dir).string();
        // Home sits two levels inside `base`, which leaves room for folders outside home that are
        // still removed with the tree.
        home = base + "/home/dev";
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(base); }

    // A directory (and its parents), with the given marker files in it.
    std::string dir(const std::string& path, std::initializer_list<const char*> markers = {}) {
        // Existing folders are accepted, so a second call can add markers to a folder made
        // earlier, as `ProjectRoots` does with `go.mod`.
        fs::create_directories(path);
        // The temporary stream creates an empty file and closes it at the end of the statement.
        // Markers count by their presence, not their content.
        for (const char* m : markers) std::ofstream(path + "/" + m) << "";
        return path;
    }

    // A sampled process with its working directory and arguments known to the process table.
    ProcessSample& process(int32_t pid, std::string name, std::string path,
                           std::optional<std::string> cwd, int32_t ppid = 1, uint32_t uid = me) {
        // The process is recorded twice: the table answers lookups by pid, while `samples` is what
        // a scan is given. Changing one later leaves the other as it was.
        auto& fake = table->add(pid, path, ppid, uid);
        fake.cwd = cwd;
        // Gives the command line "node --flag" for a process named node. It must copy `name`
        // before the move further down empties it.
        fake.arguments = ProcessArguments{{name, "--flag"}, {}};
        ProcessSample p;
        p.pid = pid;
        p.ppid = ppid;
        p.uid = uid;
        p.name = std::move(name);
        p.path = std::move(path);
        // By default a process is responsible for itself, so attribution to a launcher has to come
        // from its parents unless a test overrides this.
        p.responsiblePid = pid;
        // Two hours old at `t0`, well past the 600 s age that the stuck rule asks for.
        p.startTime = t0 - 7200;
        samples.push_back(p);
        // The reference points into a vector, and the next call may reallocate it. Use it within
        // the same statement, and go through `sample()` later.
        return samples.back();
    }
    // Finds a sample again by pid, for edits after more processes were added. An unknown pid
    // throws and so fails the test.
    ProcessSample& sample(int32_t pid) {
        for (auto& s : samples)
            if (s.pid == pid) return s;
        throw std::out_of_range("no sample");
    }
    // Passes the samples and groups as they stand now. Reusing a tracker continues its history; a
    // new tracker starts with none.
    ProjectScan scan(ProjectTracker& tracker) { return tracker.scan(samples, apps); }

    std::string base, home;
    std::vector<ProcessSample> samples;
    std::vector<AppGroup> apps;
    // The fakes are shared with the installed system, so a test can still change them after set-up
    // and the next scan sees it.
    std::shared_ptr<fakes::FakeProcessTable> table = std::make_shared<fakes::FakeProcessTable>();
    std::shared_ptr<fakes::FakeDescriptors> descriptors =
        std::make_shared<fakes::FakeDescriptors>();
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(t0);
    // A platform whose OS keeps its programs under /System, /usr/libexec and /usr/sbin and
    // its apps' data in ~/Library, and whose deleted files go to ~/.Trash.
    std::shared_ptr<fakes::FakeFacts> facts = std::make_shared<fakes::FakeFacts>();
    // The lambda is called on the spot, so the session already names `me` as its user when it is
    // installed below.
    std::shared_ptr<fakes::FakeSession> session = [] {
        auto s = std::make_shared<fakes::FakeSession>();
        s->user = me;
        return s;
    }();
    // Must stay the last member: its initializer reads the fakes above, and members are built in
    // order of declaration. It is also destroyed first, while the fakes still exist.
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.processes = table;
        s.descriptors = descriptors;
        s.clock = clock;
        s.facts = facts;
        s.session = session;
    }};
};

// First checks a table of working directories against their roots, then changes the disk to show
// that the same tracker keeps its old answers. The whole tree must therefore be in place before
// the first lookup.
TEST_F(ProjectTrackerTest, ProjectRoots) {
    dir(home + "/src/app", {".git", "package.json"});
    dir(home + "/src/app/web", {"package.json"});
    dir(home + "/mono", {"package.json"});
    dir(home + "/mono/crates/core", {"Cargo.toml"});
    dir(home + "/notes/ideas");
    // Levels are counted from the working directory itself: from `6` up to `deep` makes 7, from
    // `8` it makes 9.
    dir(home + "/deep/1/2/3/4/5/6/7/8");
    // Adds the marker to a folder that already exists. Here `.git` is a plain file, so it need not
    // be a directory to count.
    dir(home + "/deep", {".git"});
    dir(base + "/outside/tool", {"Makefile"});
    dir(base + "/outside/plain");
    // The marker is part of the path, so it is created as a directory instead of an empty file.
    dir(home + "/Downloads/thing/.xcodeproj");

    ProjectTracker tracker(home);
    struct Case {
        std::string cwd;
        std::optional<std::string> root;
    };
    // Some working directories, such as `crates/core/src` and `tool/src`, are never created: the
    // walk upwards doesn't need the starting folder to exist.
    const Case cases[] = {
        {home + "/src/app/web", home + "/src/app"},   // the nearest ".git" beats a nearer marker
        {home + "/src/app/web/", home + "/src/app"},  // trailing "/" normalised
        {home + "/mono/crates/core/src", home + "/mono"},  // without ".git": the highest marker
        {home + "/notes/ideas", home + "/notes/ideas"},    // unmarked inside home: itself
        {home, std::nullopt},                              // never the home folder
        {home + "/deep/1/2/3/4/5/6/7/8",
         home + "/deep/1/2/3/4/5/6/7/8"},                      // ".git" 9 levels up is out of reach
        {home + "/deep/1/2/3/4/5/6", home + "/deep"},          // 7 levels up is within
        {base + "/outside/tool/src", base + "/outside/tool"},  // marked, outside home
        {base + "/outside/plain", std::nullopt},               // unmarked outside home
        {"/", std::nullopt},
        {home + "/Downloads/thing", home + "/Downloads/thing"},  // a marker that is a directory
    };
    // The working directory is printed on failure, as the loop would otherwise not tell which case
    // broke.
    for (const auto& c : cases) EXPECT_EQ(tracker.projectRoot(c.cwd), c.root) << c.cwd;

    // Answers are kept for the tracker's life, "no root" included.
    dir(base + "/outside/plain", {"go.mod"});
    // Without this file a new walk would stop at `mono/crates/core`, which still has its
    // `Cargo.toml`. Getting `mono` below thus proves a remembered answer.
    fs::remove(home + "/mono/package.json");
    EXPECT_EQ(tracker.projectRoot(base + "/outside/plain"), std::nullopt);
    EXPECT_EQ(tracker.projectRoot(home + "/mono/crates/core/src"), home + "/mono");
    // A new tracker does find the added `go.mod`, so the nullopt above came from memory and not
    // from the disk.
    EXPECT_EQ(ProjectTracker(home).projectRoot(base + "/outside/plain"), base + "/outside/plain");
}

// Each process differs from an accepted one in about one respect, so a wrong filter shows up as
// one extra or missing pid. Two roots survive: `app` with pids 10 and 11, and `api` with 13, 14,
// 15 and 24.
TEST_F(ProjectTrackerTest, WhichProcessesBelongToProjects) {
    const std::string app = dir(home + "/src/app", {".git"});
    const std::string web = dir(app + "/web", {"package.json"});
    // Outside home, on a path longer than the home folder's (shorter ones are never walked).
    const std::string api = dir(base + "/srv/services/api", {"go.mod"});
    // After `base`, "/srv/x" has 6 characters and "/home/dev" has 9, so this marked folder is not
    // walked and pid 25 is left out, dev tool or not.
    process(25, "go", "/usr/local/go/bin/go", dir(base + "/srv/x", {"go.mod"}));
    dir(home + "/Library/Caches/x");

    // `web` has its own `package.json`, but the `.git` above it wins, so this pid is filed under
    // `app`.
    process(10, "node", "/usr/local/bin/node", web);
    process(11, "vim", "/usr/bin/vim", app);                    // not a dev tool, but inside home
    process(12, "less", "/usr/bin/less", api);                  // neither, outside home
    process(13, "go", "/usr/local/go/bin/go", api);             // a dev tool outside home
    process(14, "Python3.12", "/opt/py/bin/Python3.12", api);   // "python…" in any case
    process(15, "claude", "/home/dev/.local/bin/claude", api);  // an agent
    process(16, "node", "/usr/local/bin/node", home + "/Library/Caches/x");
    // Pids 17 to 20 share the name and folder of pid 10, so only the path of the program can
    // exclude them.
    process(17, "node", "/usr/libexec/node", web);
    process(18, "node", "/usr/sbin/node", web);
    process(19, "node", "/System/Library/node", web);
    process(20, "node", "/Applications/Code.app/Contents/MacOS/node", web);  // inside a bundle
    process(21, "node", "/usr/local/bin/node", std::nullopt);         // working directory unknown
    process(22, "node", "/usr/local/bin/node", web, 1, someoneElse);  // not mine
    process(23, "node", "/usr/local/bin/node", home + "/.Trash/old");
    process(24, "nginx", "/usr/local/bin/nginx", api);  // outside home, but listening
    // The listening port is what lets pid 24 in; pid 12 works in the same folder without one and
    // stays out.
    descriptors->listen(24, 3, 8443, "0.0.0.0", true);

    ProjectTracker tracker(home);
    auto result = scan(tracker);
    // Keyed by path, so the order of projects doesn't matter here, while the pids inside a project
    // are still compared in order.
    std::map<std::string, std::vector<int32_t>> pidsByRoot;
    for (const auto& project : result.projects)
        for (const auto& p : project.processes) pidsByRoot[project.path].push_back(p.pid);
    EXPECT_EQ(pidsByRoot, (std::map<std::string, std::vector<int32_t>>{{app, {10, 11}},
                                                                       {api, {13, 14, 15, 24}}}));

    // No memory is set in this test, so nothing here decides which project comes first and both
    // places are tried.
    const auto& first = result.projects[0].path == app ? result.projects[0] : result.projects[1];
    EXPECT_EQ(first.name, "app");
    EXPECT_EQ(first.processes[0].command, "node --flag");
    EXPECT_EQ(first.processes[0].name, "node");
}

// Small CPU use must not count as activity, yet must not be forgotten either. Scans at 0, 100, 200
// and 300 s see 1.00, 1.02, 1.04 and 1.06 s of CPU time. Compared with the previous scan each step
// is just 0.02 and would never count; compared with the stored 1.00 the last is 0.06 and moves the
// date to `t0 + 300`.
TEST_F(ProjectTrackerTest, CpuCreepMovesTheDateOnceItAddsUp) {
    const std::string app = dir(home + "/app", {"package.json"});
    process(10, "node", "/usr/local/bin/node", app).cpuTime = 1.00;
    // The process has to listen, since others get no `idleSince` and `value()` below would throw.
    descriptors->listen(10, 3, 3000, "127.0.0.1", true);
    ProjectTracker tracker(home);

    std::vector<Instant> idleSince;
    for (int i = 0; i < 4; ++i) {
        sample(10).cpuTime = 1.00 + 0.02 * i;
        auto result = scan(tracker);
        ASSERT_EQ(result.projects.size(), 1u);
        idleSince.push_back(result.projects[0].processes[0].idleSince.value());
        // Advancing after the scan puts scan `i` at `t0 + 100 * i`.
        clock->advance(100);
    }
    // 0.02 and 0.04 from the stored value keep the date; 0.06 moves it.
    EXPECT_EQ(idleSince, (std::vector<Instant>{t0, t0, t0, t0 + 300}));
}

// Three processes of one project: pid 10 listens and sits still, pid 11 listens but has a
// connection, pid 12 doesn't listen. Only the first may become an idle server, and not before more
// than 900 s have passed.
TEST_F(ProjectTrackerTest, IdleServersAndConnections) {
    const std::string app = dir(home + "/app", {"package.json"});
    process(10, "node", "/usr/local/bin/node", app).memory = 100;
    descriptors->listen(10, 3, 3000, "0.0.0.0", true);
    process(11, "python3", "/usr/bin/python3", app).memory = 50;
    descriptors->listen(11, 3, 8000, "0.0.0.0", true);
    // The same port number as pid 10, on another address. `ports()` keeps the duplicate, hence
    // 3000 twice below.
    descriptors->listen(11, 4, 3000, "127.0.0.1", true);
    descriptors->connected(11, 5);
    process(12, "vite", "/usr/local/bin/vite", app).memory = 25;

    ProjectTracker tracker(home);
    auto first = scan(tracker);
    ASSERT_EQ(first.projects.size(), 1u);
    // Processes keep the order of the samples, so indexes 0, 1 and 2 are pids 10, 11 and 12.
    const Project& p1 = first.projects[0];
    EXPECT_EQ(p1.processes[0].idleSince, t0);  // first scan: "now"
    EXPECT_FALSE(p1.processes[1].idleSince);   // an established connection
    EXPECT_FALSE(p1.processes[2].idleSince);   // not listening
    EXPECT_TRUE(p1.idleServers(t0).empty());
    for (const auto& owner : first.ports) EXPECT_FALSE(owner.idle);

    // CPU time stays unchanged between the scans, so the date remains `t0` and pid 10 has been
    // idle for 901 s.
    clock->advance(901);
    auto later = scan(tracker);
    const Project& p = later.projects[0];
    ASSERT_EQ(p.idleServers(t0 + 901).size(), 1u);
    EXPECT_EQ(p.idleServers(t0 + 901)[0].pid, 10);
    EXPECT_TRUE(p.processes[0].isIdle(t0 + 901));
    // `isIdle` judges by the instant it is given, not by the clock: exactly 900 s is not enough.
    EXPECT_FALSE(p.processes[0].isIdle(t0 + 900));
    EXPECT_TRUE(p.processes[0].isDevServer());
    EXPECT_FALSE(p.processes[2].isDevServer());
    // 100 + 50 + 25, the idle and the busy processes together.
    EXPECT_EQ(p.memory(), 175u);
    EXPECT_EQ(p.ports(), (std::vector<int>{3000, 3000, 8000}));
    // Three processes give one entry, as equal launchers are merged. With pid 1 as parent and no
    // app or agent above them, the launcher is "Terminal".
    EXPECT_EQ(p.startedBy(), (std::vector<std::string>{"Terminal"}));

    ASSERT_EQ(later.ports.size(), 3u);
    for (const auto& owner : later.ports) {
        EXPECT_EQ(owner.holderKind, "Project");
        EXPECT_EQ(owner.holderName, "app");
        // Idleness belongs to the process, not to the port number: of the two owners of port 3000
        // only pid 10 is idle.
        EXPECT_EQ(owner.idle, owner.port.pid == 10) << owner.id();
    }
}

// A shell is reported when a terminal app is among its ancestors, it runs nothing, and it has sat
// still for more than an hour. The three scans come at 0, 3600 and 3601 s.
TEST_F(ProjectTrackerTest, IdleTerminals) {
    AppGroup terminal;
    terminal.name = "iTerm2";
    terminal.bundlePath = "/Applications/iTerm.app";
    terminal.processes = {
        process(80, "iTerm2", "/Applications/iTerm.app/Contents/MacOS/iTerm2", "/")};
    apps.push_back(terminal);
    const std::string project = dir(home + "/proj", {"Makefile"});

    process(90, "zsh", "/bin/zsh", home + "/proj", 80);  // idle, in the terminal app
    // Its parent, pid 95, is sampled after it, so ancestors must be found whatever the order of
    // the samples.
    process(91, "-zsh", "/bin/zsh", home, 95);           // a login shell under login
    // Owned by root, so the walk up to the terminal has to pass through a process that isn't the
    // user's.
    process(95, "login", "/usr/bin/login", "/", 80, 0);
    // Pid 93 is its child, which makes this shell busy however long it sits still.
    process(92, "bash", "/bin/bash", project, 80);  // runs an editor in the foreground
    process(93, "vim", "/usr/bin/vim", project, 92);
    process(94, "fish", "/usr/bin/fish", home, 1);     // its parent is launchd, not a terminal
    process(96, "zsh", "/bin/zsh", std::nullopt, 80);  // unknown working directory

    ProjectTracker tracker(home);
    // The first scan only records a starting point for each shell. Without it, the later scans
    // would have nothing to measure from.
    EXPECT_TRUE(scan(tracker).terminals.empty());  // nothing has sat still yet

    clock->advance(3600);
    EXPECT_TRUE(scan(tracker).terminals.empty());  // exactly an hour is not more than an hour

    clock->advance(1);
    auto result = scan(tracker);
    std::vector<int32_t> pids;
    for (const auto& t : result.terminals) pids.push_back(t.pid);
    EXPECT_EQ(pids, (std::vector<int32_t>{90, 91, 96}));
    // The last number is the idle time in seconds, 3600 + 1, counted from the first scan.
    EXPECT_EQ(result.terminals[0], (IdleTerminal{90, "iTerm2", "", home + "/proj", 3601}));
    EXPECT_EQ(result.terminals[1].app, "iTerm2");  // login → the terminal app
    // An unknown directory becomes an empty string and doesn't keep the shell off the list.
    EXPECT_EQ(result.terminals[2].cwd, "");
    // Shells are judged as terminals only, never as project processes.
    for (const auto& p : result.projects)
        for (const auto& d : p.processes) EXPECT_TRUE(d.pid == 93) << d.pid;
}

// Children and grandchildren of an agent are stuck once they have been old enough and still for
// long enough without listening. The same walk up the parents also names who started a process.
TEST_F(ProjectTrackerTest, StuckUnderAnAgentAndLauncherAttribution) {
    const std::string app = dir(home + "/app", {"package.json"});
    process(50, "claude", "/home/dev/.local/bin/claude", app);
    process(51, "node", "/usr/local/bin/node", app, 50);  // child of an agent
    // Links pid 53 to the agent. As a shell it is not a project process, so it has no entry in
    // `byPid` below.
    process(52, "zsh", "/bin/zsh", app, 50);
    process(53, "tsc", "/usr/local/bin/tsc", app, 52);  // grandchild of an agent
    process(54, "npm", "/usr/local/bin/npm", app, 50);
    // At the second scan it is 201 s old (601 - 400), while the others are 7801 s old.
    sample(54).startTime = t0 + 400;  // started recently
    process(55, "node", "/usr/local/bin/node", app, 50);
    descriptors->listen(55, 3, 5173, "127.0.0.1", true);  // a server is never stuck
    // Works in "/", so it belongs to no project itself, yet it is still found as the launcher of
    // pid 61.
    process(60, "cursor-agent", "/opt/cursor/cursor-agent", "/");
    process(61, "node", "/usr/local/bin/node", app, 60);

    ProjectTracker tracker(home);
    clock->advance(0);
    auto first = scan(tracker);
    // These processes are already two hours old, but age alone isn't enough: the tracker must have
    // watched them sit still between scans.
    for (const auto& d : first.projects.at(0).processes) EXPECT_FALSE(d.isStuck) << d.pid;

    clock->advance(601);
    auto result = scan(tracker);
    ASSERT_EQ(result.projects.size(), 1u);
    std::map<int32_t, DevProcess> byPid;
    for (const auto& d : result.projects[0].processes) byPid[d.pid] = d;
    EXPECT_FALSE(byPid.at(50).isStuck);  // the agent itself
    EXPECT_TRUE(byPid.at(51).isStuck);
    EXPECT_TRUE(byPid.at(53).isStuck);
    EXPECT_FALSE(byPid.at(54).isStuck);  // not yet 600 s old
    EXPECT_FALSE(byPid.at(55).isStuck);
    EXPECT_FALSE(byPid.at(61).isStuck);  // cursor-agent is not one of the agents judged here
    // An agent counts as its own launcher, under its name with a capital letter.
    EXPECT_EQ(byPid.at(50).startedBy, "Claude");
    // Found two steps up: 53, then the shell 52, then the agent 50.
    EXPECT_EQ(byPid.at(53).startedBy, "Claude");
    EXPECT_EQ(byPid.at(61).startedBy, "Cursor-Agent");
    // Six processes, two launchers: each name is listed once.
    EXPECT_EQ(result.projects[0].startedBy(), (std::vector<std::string>{"Claude", "Cursor-Agent"}));
}

// The nearest launcher up the parents wins. Pid 71 is an agent and 72 its child, so both say
// "Claude" although the editor, pid 70, is further up. Pid 73 has no such parent and reaches the
// editor through its responsible pid.
TEST_F(ProjectTrackerTest, LauncherPrefersBundledApps) {
    const std::string app = dir(home + "/app", {"package.json"});
    AppGroup code;
    code.name = "Visual Studio Code";
    code.bundlePath = "/Applications/Visual Studio Code.app";
    code.processes = {
        process(70, "Code", "/Applications/Visual Studio Code.app/Contents/MacOS/Code", "/")};
    AppGroup cli;  // a group without a bundle is not a launcher
    cli.name = "claude";
    cli.processes = {process(71, "claude", "/home/dev/.local/bin/claude", app, 70)};
    apps = {code, cli};
    process(72, "node", "/usr/local/bin/node", app, 71);
    process(73, "node", "/usr/local/bin/node", app, 1);
    sample(73).responsiblePid = 70;  // responsible: the editor, whatever its parents

    ProjectTracker tracker(home);
    auto result = scan(tracker);
    std::map<int32_t, std::string> startedBy;
    for (const auto& d : result.projects.at(0).processes) startedBy[d.pid] = d.startedBy;
    EXPECT_EQ(startedBy, (std::map<int32_t, std::string>{
                             {71, "Claude"}, {72, "Claude"}, {73, "Visual Studio Code"}}));
}

TEST_F(ProjectTrackerTest, TheOsFoldersComeFromThePlatform) {
    // The same processes on a platform that keeps its programs under /usr/lib/systemd
    // and its apps' data in ~/.cache: those are left out, ~/Library is an ordinary folder.
    const std::string web = dir(home + "/src/web", {"package.json"});
    dir(home + "/Library/notes", {".git"});
    dir(home + "/.cache/x", {"package.json"});
    process(10, "node", "/usr/local/bin/node", web);
    process(11, "node", "/usr/lib/systemd/node", web);
    process(12, "node", "/usr/local/bin/node", home + "/Library/notes");
    process(13, "node", "/usr/local/bin/node", home + "/.cache/x");
    // Replaces the default prefixes before the tracker is built, so it doesn't matter whether they
    // are read then or during a scan.
    facts->prefixes = {"/usr/lib/systemd/", "/usr/sbin/"};
    // Names relative to the home folder. `Library` is no longer among them, which is what lets pid
    // 12 in and keeps pid 13 out.
    session->dataFolders = {".cache", ".local/share"};

    ProjectTracker tracker(home);
    auto result = scan(tracker);
    std::map<std::string, std::vector<int32_t>> pidsByRoot;
    for (const auto& project : result.projects)
        for (const auto& p : project.processes) pidsByRoot[project.path].push_back(p.pid);
    EXPECT_EQ(pidsByRoot, (std::map<std::string, std::vector<int32_t>>{
                              {web, {10}}, {home + "/Library/notes", {12}}}));

    // Only the user the platform names owns "my" processes.
    session->user = someoneElse;
    // This is the same tracker as above, so the user is asked for at scan time and not kept from
    // construction.
    EXPECT_TRUE(scan(tracker).projects.empty());
}

// One listener for each way of naming a port's holder. Apart from pid 10 they have no known
// working directory, which keeps them out of projects, and they belong to other users: ports are
// reported whoever owns the process.
TEST_F(ProjectTrackerTest, PortOwners) {
    const std::string app = dir(home + "/app", {".git"});
    process(10, "node", "/usr/local/bin/node", app);
    descriptors->listen(10, 3, 3000, "0.0.0.0", true);
    // Under the Homebrew prefix, the folder after "/Cellar/" gives the holder's name, here
    // "redis".
    process(20, "redis-server", "/opt/homebrew/Cellar/redis/7.2.4/bin/redis-server", std::nullopt,
            1, someoneElse);
    descriptors->listen(20, 3, 6379, "127.0.0.1", true);
    process(21, "redis-server", "/opt/homebrew/opt/redis/bin/redis-server", std::nullopt, 1,
            someoneElse);
    descriptors->listen(21, 3, 6380, "127.0.0.1", true);
    process(22, "postgres", "/usr/local/Cellar/postgresql@16/16.2/bin/postgres", std::nullopt, 1,
            someoneElse);
    descriptors->listen(22, 3, 5432, "127.0.0.1", true);
    // Its path is in none of the OS folders, so being owned by root is what makes it "macOS". Pid
    // 31 is the reverse: an ordinary user, but under `/usr/sbin`.
    process(30, "sshd", "/opt/ssh/sbin/sshd", std::nullopt, 1, 0);  // a root daemon
    descriptors->listen(30, 3, 22, "0.0.0.0", true);
    process(31, "cupsd", "/usr/sbin/cupsd", std::nullopt, 1, someoneElse);
    descriptors->listen(31, 3, 631, "127.0.0.1", true);
    process(40, "Server", "/home/dev/Apps/Server/server", std::nullopt, 1, someoneElse);
    descriptors->listen(40, 3, 9000, "0.0.0.0", true);
    process(41, "helper", "/home/dev/bin/helper", std::nullopt, 1, someoneElse);
    descriptors->listen(41, 3, 9001, "0.0.0.0", true);
    AppGroup server;
    server.name = "Server App";
    // The group has no bundle, which matters for launchers but not here: the port still takes the
    // group's name over the process name "Server".
    server.processes = {sample(40)};
    apps.push_back(server);

    ProjectTracker tracker(home);
    tracker.homebrewPrefix = "/opt/homebrew";
    auto result = scan(tracker);
    std::map<int, std::pair<std::string, std::string>> owners;
    // Each port is used once in this test, so no entry overwrites another. A missing port would
    // read as a pair of empty strings and fail its check.
    for (const auto& o : result.ports) owners[o.port.port] = {o.holderKind, o.holderName};
    EXPECT_EQ(owners[3000], (std::pair<std::string, std::string>{"Project", "app"}));
    EXPECT_EQ(owners[6379], (std::pair<std::string, std::string>{"Homebrew", "redis"}));
    EXPECT_EQ(owners[6380],
              (std::pair<std::string, std::string>{"Homebrew", ""}));  // no "/Cellar/"
    // Another prefix's Cellar, outside the OS's own folders: an ordinary program of its user.
    EXPECT_EQ(owners[5432], (std::pair<std::string, std::string>{"App", "postgres"}));
    EXPECT_EQ(owners[22], (std::pair<std::string, std::string>{"macOS", "sshd"}));
    EXPECT_EQ(owners[631], (std::pair<std::string, std::string>{"macOS", "cupsd"}));
    EXPECT_EQ(owners[9000], (std::pair<std::string, std::string>{"App", "Server App"}));
    EXPECT_EQ(owners[9001], (std::pair<std::string, std::string>{"App", "helper"}));

    // Ports come out in the descriptor reader's order (by port number).
    std::vector<int> order;
    for (const auto& o : result.ports) order.push_back(o.port.port);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // An id is the pid and the port, and 22 is the lowest port here.
    EXPECT_EQ(result.ports.front().id(), "30-22");

    // With Homebrew under /usr/local the same server is a Homebrew one.
    tracker.homebrewPrefix = "/usr/local";
    // The changed prefix takes effect on the next scan of the same tracker. The loop may run over
    // the temporary result because `ports` is a data member, which keeps the whole result alive; a
    // getter returning a reference would not.
    for (const auto& o : scan(tracker).ports) {
        if (o.port.port == 5432) {
            EXPECT_EQ(o.holderKind, "Homebrew");
            EXPECT_EQ(o.holderName, "postgresql@16");
        }
    }
}

// Working directories are read once per pid and then remembered, until the cache grows past its
// limit and is dropped as a whole.
TEST_F(ProjectTrackerTest, WorkingDirectoryCache) {
    const std::string a = dir(home + "/a", {"package.json"});
    const std::string b = dir(home + "/b", {"package.json"});
    process(10, "node", "/usr/local/bin/node", a);
    ProjectTracker tracker(home);
    ASSERT_EQ(scan(tracker).projects.at(0).path, a);
    table->processes[10].cwd = b;  // the pid is reused: the cached directory stays
    EXPECT_EQ(scan(tracker).projects.at(0).path, a);
    EXPECT_EQ(tracker.cachedDirectories(), 1u);

    // Past 5000 entries the cache is emptied.
    for (int32_t pid = 1000; pid < 5999; ++pid) process(pid, "node", "/usr/local/bin/node", a);
    // 4999 new pids and pid 10 make exactly 5000 entries, which is still allowed.
    scan(tracker);
    EXPECT_EQ(tracker.cachedDirectories(), 5000u);
    // Entry 5001 goes over the limit. The reset comes after the directories were used, so this
    // scan still puts all 5001 processes in `a`, pid 10 included.
    process(5999, "node", "/usr/local/bin/node", a);
    auto emptied = scan(tracker);
    EXPECT_EQ(tracker.cachedDirectories(), 0u);
    EXPECT_EQ(emptied.projects.size(), 1u);  // the directories read before the reset still count
    EXPECT_EQ(emptied.projects[0].processes.size(), 5001u);

    // Read afresh after the reset, pid 10 now works in b.
    auto result = scan(tracker);
    std::map<std::string, size_t> counts;
    for (const auto& p : result.projects) counts[p.path] = p.processes.size();
    // Pid 10 has left `a`: its 5000 are the 4999 from the loop and pid 5999.
    EXPECT_EQ(counts, (std::map<std::string, size_t>{{a, 5000}, {b, 1}}));
}

// `small` comes first in the samples and has more processes, but 10 + 15 is less than 30, so total
// memory decides. Inside a project nothing is sorted by size: pid 12 with 15 stays behind pid 10
// with 10.
TEST_F(ProjectTrackerTest, ProjectsLargestFirst) {
    const std::string small = dir(home + "/small", {"package.json"});
    const std::string big = dir(home + "/big", {"package.json"});
    process(10, "node", "/usr/local/bin/node", small).memory = 10;
    process(11, "node", "/usr/local/bin/node", big).memory = 30;
    process(12, "node", "/usr/local/bin/node", small).memory = 15;
    ProjectTracker tracker(home);
    auto result = scan(tracker);
    ASSERT_EQ(result.projects.size(), 2u);
    EXPECT_EQ(result.projects[0].name, "big");
    EXPECT_EQ(result.projects[1].memory(), 25u);
    EXPECT_EQ(result.projects[1].processes[1].pid, 12);
}

TEST(ProjectRecordsTest, JsonAndIdentity) {
    DevProcess d{7,          "node", "node server.js", 1.5,  2048, {3000},
                 "Terminal", 100.0,  std::nullopt,     false};
    nlohmann::json j = d;
    // An empty optional is left out of the JSON, not written as null, and decoding has to accept
    // its absence.
    EXPECT_FALSE(j.contains("idleSince"));
    EXPECT_EQ(json::decode<DevProcess>(j), d);
    // Set before `d` is copied into the project, so the second round trip covers a date that is
    // present.
    d.idleSince = 150.0;
    Project p{"/home/dev/app", "app", {d}};
    ProjectScan s{{p},
                  {{9, "Terminal", "", "/home/dev", 4000}},
                  {{{3000, "*", 7, "node", false}, "Project", "app", true}}};
    EXPECT_EQ(json::decode<ProjectScan>(nlohmann::json(s)), s);
    EXPECT_EQ(s.ports[0].id(), "7-3000");
    nlohmann::json broken = s;
    // Unlike `idleSince`, this key is required. One missing key deep inside a list makes the whole
    // decode fail; no default is filled in.
    broken["terminals"][0].erase("tty");
    EXPECT_FALSE(json::decode<ProjectScan>(broken));
    // Unequal values may share a hash in general; this merely shows that the hash depends on the
    // contents.
    EXPECT_NE(std::hash<DevProcess>{}(d), std::hash<DevProcess>{}(DevProcess{}));
}

}  // namespace
}  // namespace velko
