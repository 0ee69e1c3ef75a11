// The real `velko` on a recorded Linux desktop: its process table, desktop entries and
// package database given through the environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e/Process.hpp"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string desktop = VELKO_FIXTURES "/linux/desktop";

// Each test gets a new fixture object, so the environment and the scratch folder are built before
// every test and taken down after it. The tests then only call velko() and check the Outcome it
// returns.
class RecordedDesktop : public ::testing::Test {
protected:
    // The process id in the name keeps two copies of this test binary running at once from
    // sharing, and deleting, one folder.
    fs::path scratch = fs::temp_directory_path() / ("velko-desktop-" + std::to_string(::getpid()));
    void SetUp() override {
        // Only the folder itself is created. The "nothing" path inside it, given below as
        // XDG_DATA_HOME, stays absent, so desktop entries in the real user's home cannot mix with
        // the recorded ones.
        fs::create_directories(scratch);
        ::setenv("VELKO_PROC_ROOT", (desktop + "/proc").c_str(), 1);
        ::setenv("VELKO_VAR_ROOT", (desktop + "/var").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "nothing").c_str(), 1);
        // XDG_DATA_DIRS is a colon-separated list in order of preference: the ordinary share
        // folder first, then the Flatpak exports, then the snap entries.
        const std::string dirs =
            desktop + "/share:" + desktop + "/flatpak/exports/share:" + desktop + "/snapd/desktop";
        ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
        ::setenv("VELKO_UNIT_PATH", (desktop + "/systemd/system").c_str(), 1);
        ::setenv("LANG", "C.UTF-8", 1);
    }
    void TearDown() override {
        // These variables belong to the whole process, so without this a later test in the same
        // binary would still see the recorded desktop.
        for (const char* name : {"VELKO_PROC_ROOT", "VELKO_VAR_ROOT", "XDG_DATA_HOME",
                                 "XDG_DATA_DIRS", "VELKO_UNIT_PATH"})
            ::unsetenv(name);
        fs::remove_all(scratch);
    }
    Outcome velko(const std::vector<std::string>& args) {
        return run(VELKO_BIN "/velko", args, scratch.string(), std::chrono::seconds(30));
    }
};

TEST_F(RecordedDesktop, TopNamesTheAppsAUserKnows) {
    // The limit is well above the 14 groups expected below, so no row is cut off and the size
    // check further down can compare the complete list.
    auto r = velko({"--json", "top", "--limit", "50"});
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    // With exceptions off, malformed output gives a discarded value that is not an array, so the
    // next assertion fails and prints the output instead of the parser throwing.
    json rows = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << r.out;
    struct Row {
        int32_t pid;  // the group's first process
        int64_t processes;
        std::string bundleID;
        bool operator==(const Row&) const = default;
    };
    // Keyed by name, so the order of the rows in the output is not tested. A later row replaces an
    // earlier one with the same name.
    std::map<std::string, Row> got;
    for (const auto& row : rows)
        got[row["name"].get<std::string>()] =
            Row{row["pid"].get<int32_t>(), row["processes"].get<int64_t>(),
                row["bundle_id"].get<std::string>()};
    // The third field depends on the kind of group: a desktop or snap identifier, a systemd unit,
    // or empty. A container is named by the first 12 digits of the id in its scope, so
    // docker-3f4e5a6b7c8d9e0f... appears as 3f4e5a6b7c8d.
    const std::map<std::string, Row> expected{
        {"System", {2, 7, ""}},  // the kernel's threads, both service managers, the shell
        {"Firefox", {2000, 20, "org.mozilla.firefox"}},
        {"Terminal", {3000, 4, "org.gnome.Terminal"}},  // with its shell and the build in it
        {"cargo", {3300, 1, ""}},
        {"GNU Image Manipulation Program", {4000, 3, "org.gimp.GIMP"}},
        {"Spotify", {5000, 3, "spotify_spotify"}},
        {"Obsidian", {6000, 2, ""}},
        {"Network Manager", {700, 3, "NetworkManager.service"}},
        {"Docker Application Container Engine", {800, 1, "docker.service"}},
        {"backend", {900, 2, ""}},  // runs from a memory file, with the shell it started
        {"agent", {902, 1, ""}},    // the same, its executable link closed
        {"3f4e5a6b7c8d",
         {820, 2, "docker-3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081.scope"}},
        {"9a8b7c6d5e4f",
         {830, 1, "libpod-9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9.scope"}},
        {"postgres", {7000, 1, ""}},
    };
    // The loop below looks up expected names only, so an additional, unexpected group shows up
    // here.
    EXPECT_EQ(got.size(), expected.size()) << r.out;
    for (const auto& [name, row] : expected) {
        SCOPED_TRACE(name);
        // This must stop the test before got[name] is used, because operator[] would insert an
        // empty Row for a missing name.
        ASSERT_TRUE(got.count(name)) << r.out;
        EXPECT_EQ(got[name].pid, row.pid);
        EXPECT_EQ(got[name].processes, row.processes);
        EXPECT_EQ(got[name].bundleID, row.bundleID);
    }
    EXPECT_EQ(r.out.find("macOS"), std::string::npos);
}

TEST_F(RecordedDesktop, QuitFirefoxNamesItsTwentyProcesses) {
    // No --yes and no terminal: the verdict and its targets, and nothing is signalled.
    auto r = velko({"--json", "quit", "Firefox"});
    // Status 1 goes together with an "ok" of true below: quitting is allowed, but it was not
    // confirmed.
    EXPECT_EQ(r.status, std::optional<int>(1));
    // The hint belongs on stderr, since stdout has to parse as one JSON document.
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_TRUE(doc["ok"].get<bool>());
    EXPECT_FALSE(doc.contains("quit"));
    // Linux has no app-level quit request, so the verdict promises none.
    EXPECT_EQ(doc["verdict"].get<std::string>(), "Quit Firefox? 20 processes will close.")
        << doc.dump();
    std::set<int32_t> targets;
    for (const auto& p : doc["app"]["processes"]) targets.insert(p["pid"].get<int32_t>());
    std::set<int32_t> firefox;
    // Both ends are included, 2000 to 2019, which makes the 20 processes the verdict counts.
    for (int32_t pid = 2000; pid <= 2019; ++pid) firefox.insert(pid);
    EXPECT_EQ(targets, firefox);

    // The OS's own group is refused in the platform's words.
    auto system = velko({"quit", "System"});
    EXPECT_EQ(system.status, std::optional<int>(1));
    // An unconfirmed quit also exits with 1, so only this text shows that the request was refused.
    EXPECT_NE(system.err.find("System is part of System and won't be quit."), std::string::npos)
        << system.err;
}

TEST_F(RecordedDesktop, InspectShowsThePackageAndTheUnit) {
    struct Case {
        std::string pid;
        std::string signature;
        std::string unit;
        std::string sandbox = "";  // "" when the process runs in none
        std::string team = "";
    };
    // 3100 and 3300 share one terminal scope yet differ in package, so the two fields are checked
    // independently. For a container the unit is the short id followed by the full scope name in
    // brackets.
    const std::vector<Case> cases{
        {"3100", "Package bash 5.2.15-2+b7",
         "vte-spawn-5a9c2d1e-8f7b-4c3d-9e1f-2a3b4c5d6e7f.scope"},
        {"732", "Package isc-dhcp-client 4.4.3-P1-2",
         "NetworkManager.service"},  // listed as /sbin/dhclient
        {"3300", "Unknown", "vte-spawn-5a9c2d1e-8f7b-4c3d-9e1f-2a3b4c5d6e7f.scope"},
        {"2000", "Package firefox-esr 115.6.0esr-1~deb12u1", "app-gnome-firefox-1987.scope"},
        {"820", "Unknown",
         "container 3f4e5a6b7c8d "
         "(docker-3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081.scope)"},
        {"4002", "Unknown", "app-flatpak-org.gimp.GIMP-4000.scope", "Flatpak", "The GIMP Team"},
        {"5001", "Unknown", "snap.spotify.spotify-0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b.scope",
         "Snap", "Spotify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        auto r = velko({"--json", "inspect", c.pid});
        ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
        json d = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(d.is_object()) << r.out;
        EXPECT_EQ(d["signature"].get<std::string>(), c.signature);
        EXPECT_EQ(d["unit"].get<std::string>(), c.unit);
        // A missing "sandbox" key counts as empty here, whereas "sandboxed" on the next line must
        // be present for every process.
        EXPECT_EQ(d.value("sandbox", ""), c.sandbox);
        EXPECT_EQ(d["sandboxed"].get<bool>(), !c.sandbox.empty());
        // An empty team means the case makes no claim about it, unlike an empty sandbox, which is
        // compared.
        if (!c.team.empty()) {
            EXPECT_EQ(d["teamID"].get<std::string>(), c.team);
        }
    }
    auto gimp = velko({"inspect", "4002"});
    ASSERT_EQ(gimp.status, std::optional<int>(0)) << gimp.err;
    // The line breaks at both ends make the whole line match, so a longer value or an indented
    // label fails.
    EXPECT_NE(gimp.out.find("\nBundle ID: org.gimp.GIMP\n"), std::string::npos) << gimp.out;
    EXPECT_NE(gimp.out.find("\nSandbox: Flatpak\n"), std::string::npos) << gimp.out;
    // One string covers two lines, so Publisher must directly follow Package. The JSON form gives
    // "Unknown" for this same process where the text says "none".
    EXPECT_NE(gimp.out.find("\nPackage: none\nPublisher: The GIMP Team\n"), std::string::npos)
        << gimp.out;
    auto text = velko({"inspect", "3100"});
    ASSERT_EQ(text.status, std::optional<int>(0)) << text.err;
    // Linux signs nothing: the package stands where a signature would, and no macOS notions.
    EXPECT_NE(text.out.find("\nPackage: bash 5.2.15-2+b7\n"), std::string::npos) << text.out;
    // "Sandbox:" belongs in this list only because 3100 runs in no sandbox; the Flatpak process
    // above does print that line.
    for (const char* macOS :
         {"Signature:", "Team ID", "Hardened Runtime", "Sandbox:", "Entitlements"})
        EXPECT_EQ(text.out.find(macOS), std::string::npos) << macOS << "\n" << text.out;
    // The prefix is enough, as the JSON case for 3100 already compares the full scope name.
    EXPECT_NE(text.out.find("Unit: vte-spawn-"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Apple"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace velko::e2e
