/*
 * Checks how the output of brew is turned into packages, services and a clean-up preview, and how
 * these are put together into one state. The parsing tests feed in text and a hand-made context.
 * The state tests build a small Cellar in a temporary folder, with a fake clock and fake commands,
 * since sizes come from the disk while everything else comes from brew. Other tests cover where
 * brew is found, how its exit status is reported, and the real machine.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeCommands.hpp"
#include "platform/System.hpp"
#include "velko/Homebrew.hpp"
#include "velko/Json.hpp"
#include "velko/Paths.hpp"
#include "velko/Shell.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;
using fakes::CannedRun;
using fakes::FakeCommands;

// Answers are looked up by the exact argument list, so a changed option in the code under test
// must be changed here too. The clean-up is asked for with -n, which lists what would go without
// removing it.
const std::vector<std::string> outdatedArgs{"outdated", "--json=v2"};
const std::vector<std::string> infoArgs{"info", "--json=v2", "--installed"};
const std::vector<std::string> servicesArgs{"services", "list", "--json"};
const std::vector<std::string> cleanupArgs{"cleanup", "-n", "--prune=all"};

std::string fixture(const std::string& name) {
    return fakes::cannedFile(VELKO_FIXTURES "/brew/" + name).output;
}

ProcessSample runningFrom(int32_t pid, std::string path) {
    ProcessSample p;
    p.pid = pid;
    p.path = std::move(path);
    return p;
}

// Each limit belongs to the later text: 86399.5 seconds is still "Today" and 86400 is "This week";
// 604800 starts "This month" and 30 days start "Over a month ago". A running program wins over the
// date, even one 40 days old.
TEST(HomebrewLastRunTest, Thresholds) {
    const Instant now = 1'700'000'000;
    struct Case {
        bool running;
        std::optional<double> ago;
        const char* text;
    };
    const Case cases[] = {
        {true, std::nullopt, "Running now"},
        {true, 40 * 86400.0, "Running now"},
        {false, std::nullopt, "Not seen running"},
        {false, 0, "Today"},
        {false, -60, "Today"},  // a date a little ahead of this clock
        {false, 86399.5, "Today"},
        {false, 86400, "This week"},
        {false, 25 * 3600.0, "This week"},
        {false, 604800, "This month"},
        {false, 29 * 86400.0, "This month"},
        {false, 30 * 86400.0, "Over a month ago"},
        {false, 400 * 86400.0, "Over a month ago"},
    };
    for (const auto& c : cases) {
        std::optional<Instant> seen;
        // The age is subtracted, so -60 stands for a moment one minute after now.
        if (c.ago) seen = now - *c.ago;
        EXPECT_EQ(Homebrew::lastRunText(c.running, seen, now), c.text) << (c.ago ? *c.ago : -1);
    }
}

// The name is the path part after the last "/Cellar/", which gives postgresql@16 for the nested
// path. A path through opt is not counted, and one that ends right after Cellar gives an empty
// name.
TEST(HomebrewParseTest, RunningFormulaeComeFromCellarPaths) {
    auto names = Homebrew::runningFormulae({
        runningFrom(1, "/opt/homebrew/Cellar/redis/7.2.4/bin/redis-server"),
        runningFrom(2, "/usr/local/Cellar/node/21.7.1/bin/node"),
        runningFrom(3, "/opt/x/Cellar/old/Cellar/postgresql@16/16.2/bin/postgres"),
        runningFrom(4, "/opt/homebrew/opt/redis/bin/redis-server"),
        runningFrom(5, ""),
        runningFrom(6, "/Users/dev/Cellar/"),
    });
    EXPECT_EQ(names, (std::set<std::string>{"redis", "node", "postgresql@16", ""}));
}

TEST(HomebrewParseTest, Outdated) {
    auto map = Homebrew::parseOutdated(fixture("outdated.json"));
    EXPECT_EQ(map, (std::map<std::string, std::string>{
                       {"redis", "7.2.5"}, {"node", "newer"}, {"firefox", "126.0"}}));
    EXPECT_TRUE(Homebrew::parseOutdated("[]").empty());
    EXPECT_TRUE(Homebrew::parseOutdated("Error: not JSON").empty());
    // The two lists are read independently: a formulae entry of the wrong type is passed over
    // while the casks still count. An entry that gives no new version is reported as "newer".
    EXPECT_EQ(Homebrew::parseOutdated(R"({"formulae": {"name": "x"}, "casks": [{"name": "c"}]})"),
              (std::map<std::string, std::string>{{"c", "newer"}}));
}

TEST(HomebrewParseTest, InstalledFormulaeAndCasks) {
    Homebrew::InstalledContext context;
    context.prefix = "/opt/homebrew";
    context.running = {"redis"};
    context.now = 1'700'000'000;
    // Node was last seen 25 hours ago, which gives "This week". Redis was seen 40 days ago but is
    // also in the running set, so the date must not show.
    context.lastSeen = {{"node", context.now - 25 * 3600}, {"redis", context.now - 40 * 86400}};
    context.outdated = Homebrew::parseOutdated(fixture("outdated.json"));
    std::vector<std::string> measured;
    // Records what is measured and returns the length of the path, so the expected size is known
    // without a real folder: "/opt/homebrew/Cellar/node" gives 25.
    context.folderSize = [&](const std::string& folder, const std::string& version) -> uint64_t {
        measured.push_back(folder + "@" + version);
        return folder.size();
    };

    auto packages = Homebrew::parseInstalled(fixture("info.json"), context);
    // Five formulae come first and three casks follow. Entries with missing or odd fields are kept
    // with empty values instead of being dropped.
    ASSERT_EQ(packages.size(), 8u);

    // Two installed versions: the last one listed is reported.
    EXPECT_EQ(packages[0],
              (BrewPackage{"node", "21.7.1", "Platform built on V8 to build network applications",
                           false, false, std::string("/opt/homebrew/Cellar/node").size(),
                           "This week", "newer"}));
    EXPECT_EQ(packages[1].name, "redis");
    EXPECT_EQ(packages[1].version, "7.2.4");
    EXPECT_TRUE(packages[1].installedOnRequest);
    EXPECT_EQ(packages[1].lastRun, "Running now");
    EXPECT_EQ(packages[1].outdatedTo, "7.2.5");
    EXPECT_EQ(packages[1].id(), "redis");

    EXPECT_EQ(packages[2].desc, "");               // null
    EXPECT_FALSE(packages[2].installedOnRequest);  // "yes" is not a boolean
    EXPECT_EQ(packages[2].lastRun, "Not seen running");
    EXPECT_FALSE(packages[2].outdatedTo);
    EXPECT_EQ(packages[3].version, "");  // nothing installed
    EXPECT_EQ(packages[4].version, "");  // not a list of objects

    // Casks do not live in the Cellar, so their size stays 0 and the last run is shown as a dash;
    // they are also marked as installed on request.
    EXPECT_EQ(packages[5],
              (BrewPackage{"firefox", "125.0.1", "Web browser", true, true, 0, "\u2014", "126.0"}));
    // The prefix keeps a cask apart from a formula of the same name.
    EXPECT_EQ(packages[5].id(), "cask:firefox");
    EXPECT_EQ(packages[6].desc, "iTerm2");  // null desc: the display name
    EXPECT_EQ(packages[7].desc, "");
    EXPECT_EQ(packages[7].version, "");

    // Formulae are measured in listing order, even when no version is known, and casks not at all.
    // The folder passed is that of the whole formula; the version comes along separately.
    EXPECT_EQ(measured, (std::vector<std::string>{
                            "/opt/homebrew/Cellar/node@21.7.1", "/opt/homebrew/Cellar/redis@7.2.4",
                            "/opt/homebrew/Cellar/openssl@3@3.2.1", "/opt/homebrew/Cellar/ghost@",
                            "/opt/homebrew/Cellar/oddity@"}));

    EXPECT_TRUE(Homebrew::parseInstalled("[]", context).empty());
    EXPECT_TRUE(Homebrew::parseInstalled("", context).empty());
    // A formula without a name is not sized as the whole Cellar.
    measured.clear();
    auto unnamed =
        Homebrew::parseInstalled(R"({"formulae": [{"installed": [{"version": "1"}]}]})", context);
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].size, 0u);
    EXPECT_TRUE(measured.empty());
}

TEST(HomebrewParseTest, Services) {
    auto services = Homebrew::parseServices(fixture("services.json"));
    EXPECT_EQ(services, (std::vector<BrewService>{{"postgresql@16", "started", "dev"},
                                                  {"redis", "error", ""},
                                                  {"unbound", "none", ""}}));
    // The answer must be a list. An object, an error text or a list with a foreign entry gives no
    // services at all, not a partial result.
    EXPECT_TRUE(Homebrew::parseServices(R"({"name": "redis"})").empty());
    EXPECT_TRUE(Homebrew::parseServices(R"([{"name": "redis"}, "junk"])").empty());
    EXPECT_TRUE(Homebrew::parseServices("Error: services is not installed").empty());
}

// A line counts only if "Would remove:" stands at its very start, so the indented one gives 0. The
// size is the word after "approximately", and a last line without a line break is still read.
TEST(HomebrewParseTest, CleanupPreview) {
    EXPECT_EQ(Homebrew::parseCleanup(fixture("cleanup.txt")),
              (Homebrew::CleanupPreview{3, "1.2GB"}));
    EXPECT_EQ(Homebrew::parseCleanup("Would remove: x\nwould free approximately 5MB"),
              (Homebrew::CleanupPreview{1, "5MB"}));
    EXPECT_EQ(Homebrew::parseCleanup("  Would remove: indented\nnothing to free"),
              (Homebrew::CleanupPreview{0, ""}));
    EXPECT_EQ(Homebrew::parseCleanup(""), (Homebrew::CleanupPreview{0, ""}));
}

// An unknown newer version is left out of the document, not written as null, and reading accepts
// that. Leaving out another field, such as lastRun, makes the reading fail.
TEST(HomebrewJsonTest, OptionalLeftOutAndStrictRead) {
    BrewPackage p{"redis", "7.2.4", "db", false, true, 42, "Today", std::nullopt};
    nlohmann::json j = p;
    EXPECT_FALSE(j.contains("outdatedTo"));
    EXPECT_EQ(json::decode<BrewPackage>(j), p);
    p.outdatedTo = "7.2.5";
    EXPECT_EQ(nlohmann::json(p).at("outdatedTo").get<std::string>(), "7.2.5");
    j.erase("lastRun");
    EXPECT_FALSE(json::decode<BrewPackage>(j));

    BrewState s;
    s.available = true;
    s.packages = {p};
    s.services = {{"redis", "started", "me"}};
    s.cleanupSize = "1.2GB";
    s.cleanupItems = 3;
    s.updated = 1'700'000'000.5;
    EXPECT_EQ(json::decode<BrewState>(nlohmann::json(s)), s);
    // The package counts as outdated because outdatedTo was filled in above.
    EXPECT_EQ(s.outdated().size(), 1u);
}

// Fixture for whole-state tests: a Cellar on disk, scripted brew answers and a clock fixed at a
// known second. Tests pass root as the prefix, so no real installation is measured.
class HomebrewStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name make the folder unique, so test programs running side by side
        // do not delete each other's files. It also gives every test its own paths, which matters
        // as measured sizes are remembered between calls.
        root = fs::temp_directory_path() /
               ("velko-brew-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "Cellar");
    }
    // Removing the tree deletes a symbolic link itself and not its target, so the link to /usr
    // made in one test is harmless here.
    void TearDown() override { fs::remove_all(root); }

    void writeFile(const fs::path& path, size_t bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << std::string(bytes, 'x');
    }
    // Answers all four questions. The clean-up step gets exit status 1 on purpose, to show that
    // its output is used all the same. Calling this again with other info replaces the earlier
    // answer.
    void respondAll(const std::string& info) {
        commands->respond("brew", outdatedArgs, fixture("outdated.json"));
        commands->respond("brew", infoArgs, info);
        commands->respond("brew", servicesArgs, fixture("services.json"));
        commands->respond("brew", cleanupArgs,
                          CannedRun{fixture("cleanup.txt"), "", 1, false, std::nullopt});
    }

    fs::path root;
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(1'700'000'000.0);
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.commands = commands;
        s.clock = clock;
    }};
};

TEST_F(HomebrewStateTest, WholeSnapshotLargestFirst) {
    writeFile(root / "Cellar/redis/7.2.4/bin/redis-server", 300000);
    writeFile(root / "Cellar/node/21.7.1/bin/node", 40000);
    writeFile(root / "Cellar/node/21.7.1/.hidden/lib", 900000);              // hidden files count
    fs::create_directory_symlink("/usr", root / "Cellar/node/21.7.1/link");  // not followed
    respondAll(fixture("info.json"));

    auto state =
        Homebrew::state({runningFrom(9, (root / "Cellar/redis/7.2.4/bin/redis-server").string())},
                        {}, root.string());
    EXPECT_TRUE(state.available);
    EXPECT_EQ(state.updated, 1'700'000'000.0);
    ASSERT_EQ(state.packages.size(), 8u);
    std::vector<std::string> order;
    for (const auto& p : state.packages) order.push_back(p.id());
    // Largest first. Packages without a size are all at 0 and keep the order in which they were
    // read, so the formulae openssl@3, ghost and oddity stay ahead of the casks.
    EXPECT_EQ(order, (std::vector<std::string>{"node", "redis", "openssl@3", "ghost", "oddity",
                                               "cask:firefox", "cask:iterm2", "cask:mystery"}));
    // 40000 + 900000 = 940000 is the least that must be found if the hidden file counts. The upper
    // limit would be passed if the walk went through the link into /usr.
    EXPECT_GE(state.packages[0].size, 940000u);
    EXPECT_LT(state.packages[0].size, 2'000'000u);
    EXPECT_GE(state.packages[1].size, 300000u);
    EXPECT_EQ(state.packages[1].lastRun, "Running now");
    EXPECT_EQ(state.packages[2].size, 0u);  // no folder
    EXPECT_EQ(state.services.size(), 3u);
    EXPECT_EQ(state.cleanupItems, 3);  // a non-zero exit still yields its output
    EXPECT_EQ(state.cleanupSize, "1.2GB");
    EXPECT_EQ(state.outdated().size(), 3u);

    auto calls = commands->callsTo("brew");
    ASSERT_EQ(calls.size(), 4u);
    // The order of the four steps is fixed here together with their time limits; the services
    // question gets half the time of the others.
    const std::vector<std::vector<std::string>> args{outdatedArgs, infoArgs, servicesArgs,
                                                     cleanupArgs};
    const double timeouts[] = {60, 60, 30, 60};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].arguments, args[i]);
        EXPECT_DOUBLE_EQ(calls[i].timeout, timeouts[i]);
        EXPECT_FALSE(calls[i].input);
    }
}

TEST_F(HomebrewStateTest, SizeIsMeasuredOncePerVersion) {
    writeFile(root / "Cellar/tool/1.0/bin/tool", 8192);
    auto info = [](const char* version) {
        return std::string(R"({"formulae": [{"name": "tool", "installed": [{"version": ")") +
               version + R"("}]}]})";
    };
    respondAll(info("1.0"));
    const uint64_t first = Homebrew::state({}, {}, root.string()).packages.at(0).size;
    EXPECT_GE(first, 8192u);

    // Adds 500000 bytes under an unchanged version. The old size must come back, since walking the
    // folder again on each refresh is what the cache avoids.
    writeFile(root / "Cellar/tool/1.0/share/big", 500000);
    EXPECT_EQ(Homebrew::state({}, {}, root.string()).packages.at(0).size,
              first);  // same version: cached

    // Only the reported version changes; the files still lie under 1.0. The size grows because the
    // whole folder of the formula is measured, not the folder of one version.
    respondAll(info("1.1"));
    EXPECT_GE(Homebrew::state({}, {}, root.string()).packages.at(0).size,
              first + 500000);  // measured again
}

// Each step fails in its own way: one times out, one prints an error instead of JSON and one
// prints nothing. The packages must survive all three, and brew still counts as available.
TEST_F(HomebrewStateTest, FailedStepsLeaveTheirPartsEmpty) {
    commands->respond("brew", outdatedArgs, CannedRun{"", "", 0, true, std::nullopt});  // times out
    commands->respond("brew", infoArgs, fixture("info.json"));
    commands->respond("brew", servicesArgs, "Error: Formula `services` is not installed.\n");
    commands->respond("brew", cleanupArgs, "");
    auto state = Homebrew::state({}, {}, root.string());
    EXPECT_TRUE(state.available);
    EXPECT_EQ(state.packages.size(), 8u);
    EXPECT_TRUE(state.outdated().empty());
    EXPECT_TRUE(state.services.empty());
    EXPECT_EQ(state.cleanupItems, 0);
    EXPECT_EQ(state.cleanupSize, "");
}

// Without a registered answer brew cannot be found. The running process from a Cellar path must
// not make up for that, yet the time of the look is still filled in, so a reader knows when brew
// was found missing.
TEST_F(HomebrewStateTest, MissingBrew) {
    auto state =
        Homebrew::state({runningFrom(1, "/opt/homebrew/Cellar/redis/7.2.4/bin/redis-server")}, {});
    EXPECT_FALSE(state.available);
    EXPECT_TRUE(state.packages.empty());
    EXPECT_TRUE(state.services.empty());
    EXPECT_EQ(state.updated, 1'700'000'000.0);
    EXPECT_TRUE(commands->calls().empty());
    EXPECT_FALSE(Homebrew::available());
    EXPECT_EQ(Homebrew::run({"list"}), (std::pair<bool, std::string>{false, "brew not found"}));
}

// The fake knows brew by its full path alone, so it has to be found by trying the Linux prefixes.
// The prefix is that path without "/bin/brew".
TEST(HomebrewOnLinuxTest, BrewIsFoundInTheLinuxPrefixesAndGivesThePrefix) {
    const std::string home = paths::homeDirectory();
    for (const std::string& prefix :
         {std::string("/home/linuxbrew/.linuxbrew"), home + "/.linuxbrew"}) {
        SCOPED_TRACE(prefix);
        auto commands = std::make_shared<FakeCommands>();
        commands->respond(prefix + "/bin/brew", {"--version"}, "Homebrew 4.4.0\n");
        platform::ScopedSystem scoped{[&](platform::System& s) { s.commands = commands; }};
        EXPECT_TRUE(Homebrew::available());
        EXPECT_EQ(Homebrew::prefix(), prefix);
        EXPECT_EQ(Homebrew::run({"--version"}),
                  (std::pair<bool, std::string>{true, "Homebrew 4.4.0\n"}));
        // One call in total, made by run(): neither available() nor prefix() starts brew.
        ASSERT_EQ(commands->calls().size(), 1u);
        EXPECT_EQ(commands->calls()[0].executable, prefix + "/bin/brew");
    }
}

// Success follows the exit status, not the presence of error text: the first run prints a warning
// and still succeeds. The text returned is the normal output followed by the error output.
TEST_F(HomebrewStateTest, RunReportsStatusAndOutput) {
    commands->respond("brew", {"install", "wget"},
                      CannedRun{"==> Pouring wget\n", "warning\n", 0, false, std::nullopt});
    commands->respond("brew", {"uninstall", "nope"},
                      CannedRun{"", "Error: No such keg\n", 1, false, std::nullopt});
    EXPECT_EQ(Homebrew::run({"install", "wget"}),
              (std::pair<bool, std::string>{true, "==> Pouring wget\nwarning\n"}));
    EXPECT_EQ(Homebrew::run({"uninstall", "nope"}),
              (std::pair<bool, std::string>{false, "Error: No such keg\n"}));
    // Installing may download and build for a long time, hence 900 seconds against at most 60 for
    // the questions of the state.
    EXPECT_DOUBLE_EQ(commands->callsTo("brew").at(0).timeout, 900.0);
}

// A folder that cannot be walked, or an empty path, has to give 0 and not throw, because a listed
// formula may have no folder on disk.
TEST(HomebrewFolderSizeTest, UnreadableFolderIsZero) {
    EXPECT_EQ(Homebrew::folderSize("/nonexistent/velko/Cellar/x"), 0u);
    EXPECT_EQ(Homebrew::folderSize(""), 0u);
}

// On this machine.
TEST(HomebrewLiveTest, ThisMachine) {
    const auto brew = Shell::which("brew");
    // The prefix is two levels above the program, so /opt/homebrew/bin/brew gives /opt/homebrew.
    // Without brew it falls back to /usr/local.
    EXPECT_EQ(Homebrew::prefix(),
              brew ? fs::path(*brew).parent_path().parent_path().string() : "/usr/local");
    const bool found = brew.has_value();
    EXPECT_EQ(Homebrew::available(), found);
    // The state is read here only when brew is absent, which keeps this test from starting the
    // slow real questions.
    if (!found) {
        auto state = Homebrew::state({}, {});
        EXPECT_FALSE(state.available);
        EXPECT_TRUE(state.packages.empty());
        EXPECT_TRUE(state.services.empty());
        EXPECT_GT(state.updated, 0);
    }
}

}  // namespace
}  // namespace velko
