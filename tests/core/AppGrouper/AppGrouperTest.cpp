/*
 * Turns lists of process samples into app groups and checks each step on the way: a path is cut
 * back to its outermost bundle, the bundle's Info.plist gives the name, the signing team decides
 * which outside processes may join, and OS paths without an app end in one system group. The
 * fixture replaces code signing and platform facts with fakes, while bundles are real directories
 * in a temporary folder. Bundle and team lookups keep their first answer, so a test has to prepare
 * files and signatures before the first lookup of a path.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fakes/FakeCodeSigning.hpp"
#include "fakes/FakeFacts.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// The OS's own locations on a Mac.
const std::vector<std::string> macPrefixes{"/System/", "/usr/", "/sbin/", "/bin/",
                                           "/Library/Apple/"};

class AppGrouperTest : public ::testing::Test {
protected:
    std::shared_ptr<fakes::FakeCodeSigning> signing = std::make_shared<fakes::FakeCodeSigning>();
    std::shared_ptr<fakes::FakeFacts> facts = std::make_shared<fakes::FakeFacts>();
    // Members are built in declaration order and destroyed in reverse, so the two fakes above
    // exist before this callback can use them and are released only after it. Declared first, it
    // would hand over pointers that are not built yet. Tests keep handles to the same objects and
    // can still change them later.
    platform::ScopedSystem scoped{[this](platform::System& s) {
        facts->prefixes = macPrefixes;
        s.codeSigning = signing;
        s.facts = facts;
        s.apps = nullptr;  // bundles are directories here, as on a Mac
    }};
    // A fresh folder for each test. Bundle names such as Foo.app recur between tests, but their
    // full paths differ, so an answer kept for one does not serve another.
    fs::path root;

    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated
        // buffer that ends in them; the string then holds the real folder name.
        std::string dir = (fs::temp_directory_path() / "velko-bundles-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        root = dir;
    }
    void TearDown() override { fs::remove_all(root); }

    // A bundle directory under the temp folder, with `plist` as its Info.plist when given.
    std::string bundleAt(const std::string& relative, const std::optional<std::string>& plist) {
        fs::path bundle = root / relative;
        // Creating the MacOS folder also creates Contents, which must exist before Info.plist can
        // be opened for writing. No executable is put there.
        fs::create_directories(bundle / "Contents" / "MacOS");
        // Binary mode keeps the bytes of binary property lists and of the garbage case unchanged.
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a lookup reads it.
        if (plist) std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary) << *plist;
        return bundle.string();
    }

    // A responsible pid of 0 stands for the process itself, meaning that no other process is
    // answerable for it. The default parent is pid 1.
    static ProcessSample process(int32_t pid, std::string path, int32_t ppid = 1,
                                 int32_t responsible = 0, Instant start = 1000) {
        ProcessSample p;
        p.pid = pid;
        p.ppid = ppid;
        p.responsiblePid = responsible ? responsible : pid;
        // For /opt/foo/FooAgent this gives FooAgent. An empty path has no slash, and npos + 1
        // wraps to 0, so the name is empty too. It has to run before the path is moved from on the
        // next line.
        p.name = path.substr(path.rfind('/') + 1);
        p.path = std::move(path);
        p.startTime = start;
        return p;
    }

    // The result points into the given vector, so the vector must outlive it and stay unchanged. A
    // pid that is in no group gives null.
    static const AppGroup* groupOf(const std::vector<AppGroup>& groups, int32_t pid) {
        for (const auto& g : groups)
            for (const auto& p : g.processes)
                if (p.pid == pid) return &g;
        return nullptr;
    }
};

// The body is inserted as it is, so callers must pass well-formed XML with special characters
// already escaped.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
           "PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// A binary property list of a dictionary of texts.
std::string binaryPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
    plist_t dict = plist_new_dict();
    // The dictionary takes over each string node, so freeing the dictionary below releases them
    // all; freeing a node separately would release it twice.
    for (const auto& [key, value] : entries)
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    // The length is passed explicitly because binary property lists contain zero bytes, at which a
    // plain C string would end.
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return out;
}

// Works on the text of the path alone, so none of these files need to exist. The first component
// that ends in .app wins: Simulator.app inside Xcode.app yields Xcode.app. The ending must be the
// whole ending, which rules out tools.apps and Mail.apple, and doubled or trailing slashes are
// dropped from the result.
TEST(BundleResolverPath, OutermostAppDirectory) {
    struct Case {
        const char* path;
        std::optional<std::string> bundle;
    };
    const std::vector<Case> cases{
        {"/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/Contents/MacOS/"
         "Simulator",
         "/Applications/Xcode.app"},
        {"/Applications/Mail.app/Contents/MacOS/Mail", "/Applications/Mail.app"},
        {"/Applications/Mail.app", "/Applications/Mail.app"},
        {"//Applications/Mail.app/", "/Applications/Mail.app"},
        // A dotted folder name before the bundle is not a bundle of its own.
        {"/opt/tools.apps/Viewer.app", "/opt/tools.apps/Viewer.app"},
        {"/usr/local/bin/node", std::nullopt},
        {"/Applications/Mail.apple/mail", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BundleResolver::bundlePath(c.path), c.bundle) << c.path;
}

// The name falls back from CFBundleDisplayName to CFBundleName to the directory name without .app,
// and an entry of the wrong type counts as absent: the integer 7 as display name leads to Typed. A
// missing or unreadable Info.plist still gives a bundle, with only its path and name.
TEST_F(AppGrouperTest, BundleInfoFromInfoPlist) {
    struct Case {
        const char* what;
        std::string dir;
        std::optional<std::string> plist;
        BundleInfo expected;  // path filled in below
    };
    const std::vector<Case> cases{
        {"XML with every entry",
         "Full.app",
         xmlPlist("<dict><key>CFBundleDisplayName</key><string>Full Display</string>"
                  "<key>CFBundleName</key><string>Full</string>"
                  "<key>CFBundleIdentifier</key><string>com.example.full</string>"
                  "<key>CFBundleShortVersionString</key><string>2.1</string></dict>"),
         {"", "Full Display", "com.example.full", "2.1"}},
        {"binary, name without display name",
         "Bin.app",
         binaryPlist({{"CFBundleName", "Binary Name"}, {"CFBundleIdentifier", "com.example.bin"}}),
         {"", "Binary Name", "com.example.bin", std::nullopt}},
        {"neither name: the directory's",
         "Plain Tool.app",
         xmlPlist("<dict><key>CFBundleShortVersionString</key><string>1.0</string></dict>"),
         {"", "Plain Tool", std::nullopt, "1.0"}},
        {"entries that are not text are ignored",
         "Typed.app",
         xmlPlist("<dict><key>CFBundleDisplayName</key><integer>7</integer>"
                  "<key>CFBundleName</key><string>Typed</string>"
                  "<key>CFBundleIdentifier</key><true/></dict>"),
         {"", "Typed", std::nullopt, std::nullopt}},
        {"no Info.plist", "Missing.app", std::nullopt, {"", "Missing", std::nullopt, std::nullopt}},
        {"not a dictionary",
         "Array.app",
         xmlPlist("<array><string>CFBundleName</string></array>"),
         {"", "Array", std::nullopt, std::nullopt}},
        {"not a property list",
         "Garbage.app",
         std::string("\x00\x01garbage", 9),
         {"", "Garbage", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bundle = bundleAt(c.dir, c.plist);
        BundleInfo expected = c.expected;
        expected.path = bundle;
        // The executable does not exist; the bundle is found from the path text. Asking for the
        // bundle directory itself must give the same result.
        EXPECT_EQ(BundleResolver::bundle(bundle + "/Contents/MacOS/exe"), expected);
        EXPECT_EQ(BundleResolver::bundle(bundle), expected);
    }
    EXPECT_EQ(BundleResolver::bundle((root / "bin" / "tool").string()), std::nullopt);
}

TEST_F(AppGrouperTest, BundleKeepsItsFirstReadName) {
    std::string bundle = bundleAt(
        "Cached.app", xmlPlist("<dict><key>CFBundleName</key><string>Old</string></dict>"));
    EXPECT_EQ(BundleResolver::bundle(bundle)->name, "Old");
    // Opening the stream truncates the file, so Old is really gone from disk when the next lookup
    // happens.
    std::ofstream(fs::path(bundle) / "Contents" / "Info.plist")
        << xmlPlist("<dict><key>CFBundleName</key><string>New</string></dict>");
    // A different path inside the same bundle still gets the old name, so the kept entry belongs
    // to the bundle and not to the path that was asked for.
    EXPECT_EQ(BundleResolver::bundle(bundle + "/Contents/MacOS/Cached")->name, "Old");
}

// A team is one of four kinds of answer: the signer's identifier, adhoc, apple for OS locations,
// or empty when nothing is known. Location is decided before the signature, and /usr/local is
// exempt although /usr/ is an OS prefix.
TEST_F(AppGrouperTest, SigningTeams) {
    signing->sign("/Applications/Foo.app", "TEAMA");
    signing->adhoc("/usr/local/bin/adhoc");
    signing->set("/opt/odd",
                 platform::SigningInformation{});  // readable, but neither team nor flags
    signing->sign("/usr/bin/signed", "SHOULD-NOT-BE-READ");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Applications/Foo.app", "TEAMA"},
        {"/usr/local/bin/adhoc", "adhoc"},
        {"/opt/odd", ""},
        {"/Users/me/unsigned", ""},
        {"/usr/bin/signed", "apple"},
        {"/System/Library/CoreServices/Finder.app", "apple"},
        {"/Library/Apple/usr/bin/x", "apple"},
        {"/bin/ls", "apple"},
        {"/sbin/mount", "apple"},
        {"/Library/Application Support/x", ""},
        {"/usr/local/bin/unsigned", ""},  // what the owner installed is not the OS's
    };
    for (const auto& [path, team] : cases) EXPECT_EQ(BundleResolver::team(path), team) << path;
    EXPECT_EQ(signing->readsOf("/usr/bin/signed"), 0);  // the OS's own paths are not read
    // Cached, the unknown team included.
    for (const auto& [path, team] : cases) EXPECT_EQ(BundleResolver::team(path), team) << path;
    // Two passes over the table have asked for this path twice, yet the signature was read once.
    EXPECT_EQ(signing->readsOf("/Applications/Foo.app"), 1);
    EXPECT_EQ(signing->readsOf("/Users/me/unsigned"), 1);
}

TEST_F(AppGrouperTest, SystemLocationsComeFromThePlatform) {
    // Replaces the Mac prefixes after setup, which works because the installed facts are this same
    // object. /usr/bin/vim is then no longer an OS path and gets a group of its own, keyed by its
    // executable.
    facts->prefixes = {"/usr/sbin/", "/usr/lib/systemd/"};
    auto groups = AppGrouper::group({process(10, "/usr/sbin/cron"), process(11, "/usr/bin/vim"),
                                     process(12, "/usr/lib/systemd/systemd-journald")});
    EXPECT_EQ(groupOf(groups, 10)->id, AppGrouper::systemKey());
    EXPECT_EQ(groupOf(groups, 12)->id, AppGrouper::systemKey());
    EXPECT_EQ(groupOf(groups, 11)->id, "exe:/usr/bin/vim");
}

// Apps found by bundle path form groups first in importance; other processes join one through
// their responsible process or parent, under conditions that the rows below separate. Each row
// that joins has a close neighbour that must not, such as 101 against 111, where TEAMA matches but
// TEAMB differs from TEAMT.
TEST_F(AppGrouperTest, GroupsByBundleTeamAndSystem) {
    std::string foo =
        bundleAt("Applications/Foo.app",
                 xmlPlist("<dict><key>CFBundleName</key><string>Foo</string>"
                          "<key>CFBundleIdentifier</key><string>com.example.foo</string></dict>"));
    std::string term = bundleAt("Applications/Terminal.app", std::nullopt);
    std::string sketch = bundleAt("Applications/Sketch.app", std::nullopt);
    signing->sign(foo, "TEAMA");
    signing->sign("/opt/foo/FooAgent", "TEAMA");
    signing->sign("/opt/foo/FooUpdater", "TEAMA");
    signing->sign(term, "TEAMT");
    signing->sign("/usr/local/bin/tool", "TEAMB");
    signing->adhoc(sketch);
    signing->adhoc("/Users/me/bin/adhoc-tool");

    const std::string finder = "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder";
    const std::vector<ProcessSample> input{
        process(100, foo + "/Contents/MacOS/Foo"),
        process(101, "/opt/foo/FooAgent", 1, 100),    // same team, through its responsible app
        process(102, "/opt/foo/FooUpdater", 101, 0),  // same team, through its parent's group
        process(110, term + "/Contents/MacOS/Terminal"),
        process(111, "/usr/local/bin/tool", 110, 110),  // another team: a group of its own
        process(120, sketch + "/Contents/MacOS/Sketch"),
        process(121, "/Users/me/bin/adhoc-tool", 120, 0),  // ad hoc never joins by team
        process(130, "/usr/sbin/daemon"),                  // no app behind it
        process(131, "/usr/libexec/service", 1, 100),      // an OS service working for Foo
        process(132, "", 1, 100),                          // unreadable path, working for Foo
        process(133, "/usr/libexec/other", 120,
                121),  // its responsible process is no app; the app is only its parent
        process(140, finder),
        process(141, "", 1, 140),  // CoreServices apps do not adopt this way
        process(142, "/usr/libexec/finderhelper", 1, 140),  // ... but the same "apple" team joins
        process(150,
                "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/Contents/"
                "MacOS/Simulator"),
    };
    auto groups = AppGrouper::group(input);

    struct Expect {
        int32_t pid;
        std::string key;
        std::string name;
    };
    // Three forms of key occur: the bundle path for an app, exe: plus the full path for a lone
    // executable, and the shared system key. A lone executable is named after the last part of its
    // path.
    const std::vector<Expect> expected{
        {100, foo, "Foo"},
        {101, foo, "Foo"},
        {102, foo, "Foo"},
        {110, term, "Terminal"},
        {111, "exe:/usr/local/bin/tool", "tool"},
        {121, "exe:/Users/me/bin/adhoc-tool", "adhoc-tool"},
        {130, AppGrouper::systemKey(), "macOS"},
        {131, foo, "Foo"},
        {132, foo, "Foo"},
        {133, AppGrouper::systemKey(), "macOS"},
        {141, AppGrouper::systemKey(), "macOS"},
        {142, "/System/Library/CoreServices/Finder.app", "Finder"},
        {150, "/Applications/Xcode.app", "Xcode"},
    };
    for (const auto& e : expected) {
        const AppGroup* g = groupOf(groups, e.pid);
        ASSERT_NE(g, nullptr) << e.pid;
        EXPECT_EQ(g->id, e.key) << e.pid;
        EXPECT_EQ(g->name, e.name) << e.pid;
    }
    const AppGroup* fooGroup = groupOf(groups, 100);
    EXPECT_EQ(fooGroup->bundleID, "com.example.foo");
    EXPECT_EQ(fooGroup->bundlePath, foo);
    EXPECT_EQ(groupOf(groups, 111)->bundlePath, std::nullopt);

    // Every process in exactly one group, and one group per key.
    size_t total = 0;
    std::set<std::string> keys;
    // The sizes must add up to the 15 samples: a process placed twice would raise the sum and a
    // dropped one would lower it. The insert reports false when a key was seen before.
    for (const auto& g : groups) {
        total += g.processes.size();
        EXPECT_TRUE(keys.insert(g.id).second) << g.id;
    }
    EXPECT_EQ(total, input.size());
}

// Each process names the other as both parent and responsible process, so following either link
// never reaches an app. The search has to stop by itself, and the shared team T alone does not
// merge them.
TEST_F(AppGrouperTest, ResponsibleCyclesEnd) {
    signing->sign("/opt/a", "T");
    signing->sign("/opt/b", "T");
    auto groups = AppGrouper::group({process(10, "/opt/a", 11, 11), process(11, "/opt/b", 10, 10)});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groupOf(groups, 10)->id, "exe:/opt/a");
    EXPECT_EQ(groupOf(groups, 11)->id, "exe:/opt/b");
}

TEST_F(AppGrouperTest, MainExecutableFirstThenByStartTime) {
    std::string app = bundleAt("Foo.app", std::nullopt);
    signing->sign(app, "T");
    signing->sign("/opt/foo-agent", "T");
    const std::vector<ProcessSample> input{
        process(1, app + "/Contents/MacOS/Foo Helper", 1, 0, 100),
        process(2, app + "/Contents/XPCServices/Render.xpc/Contents/MacOS/Render", 1, 0, 300),
        process(3, "/opt/foo-agent", 1, 5, 50),
        process(4, app + "/Contents/Frameworks/Foo.framework/fooservice", 1, 0, 300),
        process(5, app + "/Contents/MacOS/Foo", 1, 0, 900),
    };
    // Two ranks, each sorted by start time. Main executables come first: 2 (start 300) and 5
    // (900). The rest follow: 3 (50), 1 (100) and 4 (300). Foo Helper sits in the MacOS folder but
    // ranks with the rest because it is a helper.
    auto groups = AppGrouper::group(input);
    ASSERT_EQ(groups.size(), 1u);
    std::vector<int32_t> order;
    for (const auto& p : groups[0].processes) order.push_back(p.pid);
    // Render lives under a MacOS folder and is no helper: a main executable too.
    EXPECT_EQ(order, (std::vector<int32_t>{2, 5, 3, 1, 4}));
    EXPECT_EQ(groups[0].mainPid(), 2);
}

TEST_F(AppGrouperTest, EmptyInputAndConstants) {
    // No samples means no groups at all; the system group is not created in advance.
    EXPECT_TRUE(AppGrouper::group({}).empty());
    EXPECT_EQ(AppGrouper::systemKey(), "system:macOS");
    facts->groupName = "System";  // the platform names the group, and the key follows
    EXPECT_EQ(AppGrouper::systemKey(), "system:System");
    EXPECT_EQ(AppGrouper::shells(), (std::set<std::string>{"zsh", "bash", "sh", "fish", "login",
                                                           "launchd", "tmux", "screen", "sudo"}));
}

}  // namespace
}  // namespace velko
