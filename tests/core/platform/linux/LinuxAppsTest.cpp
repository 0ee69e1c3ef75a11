// The Linux answers about applications: control groups, desktop entries, sandboxes,
// and the packages that own files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fakes/FakeCommands.hpp"
#include "platform/linux/LinuxCgroups.hpp"
#include "platform/linux/LinuxDesktopEntries.hpp"
#include "platform/linux/LinuxPackages.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/LinuxPublishers.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "platform/linux/LinuxUnitFiles.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/ProcessReader.hpp"

namespace velko::platform::linux {
namespace {

namespace fs = std::filesystem;
using Kind = ProcessUnit::Kind;

// Prefix of the session cases, used both in the input and in the expected keys, so a key is
// checked as the full path from the control group root.
const std::string user = "/user.slice/user-1000.slice/user@1000.service";

// Builds an expected unit. The engine and the container id default to empty strings, so a case
// that is no container expects both to be empty.
ProcessUnit unit(Kind kind, std::string name, std::string key, std::string shown,
                 std::string engine = "", std::string id = "") {
    ProcessUnit u;
    u.kind = kind;
    u.unit = std::move(name);
    u.key = std::move(key);
    u.name = std::move(shown);
    u.engine = std::move(engine);
    u.containerID = std::move(id);
    return u;
}

// Takes two steps: unitPath picks one control group path out of the file's text, then unitOf finds
// the unit in that path. The key is what processes are grouped by and may lie above the unit:
// vte-spawn-5a9c.scope gets the path of the slice around it as key and that slice's
// org.gnome.Terminal as name.
TEST(LinuxCgroups, UnitsAndContainersOfControlGroupPaths) {
    struct Case {
        std::string cgroupFile;
        std::optional<ProcessUnit> unit;
    };
    // A full container id of 64 hex digits. Expected units carry it whole as containerID, while
    // the shown name is its first 12 digits, 3f4e5a6b7c8d.
    const std::string docker = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
    const std::vector<Case> cases{
        {"0::" + user + "/app.slice/app-gnome-firefox-1987.scope\n",
         unit(Kind::sessionApp, "app-gnome-firefox-1987.scope",
              user + "/app.slice/app-gnome-firefox-1987.scope", "firefox")},
        // An app slice gathers the app's units: the terminal's server and each shell's scope.
        {"0::" + user + "/app.slice/app-org.gnome.Terminal.slice/vte-spawn-5a9c.scope\n",
         unit(Kind::sessionApp, "vte-spawn-5a9c.scope",
              user + "/app.slice/app-org.gnome.Terminal.slice", "org.gnome.Terminal")},
        {"0::" + user + "/app.slice/snap.spotify.spotify-0f1e2d3c.scope\n",
         unit(Kind::sessionApp, "snap.spotify.spotify-0f1e2d3c.scope",
              user + "/app.slice/snap.spotify.spotify-0f1e2d3c.scope", "spotify")},
        {"0::" + user + "/app.slice/app-flatpak-org.gimp.GIMP-4000.scope\n",
         unit(Kind::sessionApp, "app-flatpak-org.gimp.GIMP-4000.scope",
              user + "/app.slice/app-flatpak-org.gimp.GIMP-4000.scope", "org.gimp.GIMP")},
        {"0::/system.slice/NetworkManager.service\n",
         unit(Kind::service, "NetworkManager.service", "/system.slice/NetworkManager.service",
              "NetworkManager")},
        // A service's own sub-groups belong to the service.
        {"0::/system.slice/system-getty.slice/getty@tty1.service/payload\n",
         unit(Kind::service, "getty@tty1.service",
              "/system.slice/system-getty.slice/getty@tty1.service", "getty@tty1")},
        {"0::/user.slice/user-1000.slice/session-3.scope\n",
         unit(Kind::session, "session-3.scope", "/user.slice/user-1000.slice/session-3.scope",
              "session-3")},
        {"0::/system.slice/docker-" + docker + ".scope\n",
         unit(Kind::container, "docker-" + docker + ".scope",
              "/system.slice/docker-" + docker + ".scope", "3f4e5a6b7c8d", "docker", docker)},
        {"0::/machine.slice/libpod-" + docker + ".scope/container\n",
         unit(Kind::container, "libpod-" + docker + ".scope",
              "/machine.slice/libpod-" + docker + ".scope", "3f4e5a6b7c8d", "podman", docker)},
        {"0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1a2b.slice/"
         "cri-containerd-" +
             docker + ".scope\n",
         unit(Kind::container, "cri-containerd-" + docker + ".scope",
              "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1a2b.slice/"
              "cri-containerd-" +
                  docker + ".scope",
              "3f4e5a6b7c8d", "containerd", docker)},
        // cgroup v1 and hybrid layouts: the named systemd hierarchy carries the units.
        {"12:memory:/system.slice/cron.service\n1:name=systemd:/system.slice/cron.service\n0::/\n",
         unit(Kind::service, "cron.service", "/system.slice/cron.service", "cron")},
        {"4:cpu,cpuacct:/docker/" + docker + "\n1:name=systemd:/docker/" + docker + "\n",
         unit(Kind::container, docker, "/docker/" + docker, "3f4e5a6b7c8d", "docker", docker)},
        // Nothing to group by: the root, the service manager, slices alone, odd names, junk.
        {"0::/\n", std::nullopt},
        {"9:name=systemd:/\n0::/\n", std::nullopt},
        {"0::/init.scope\n", std::nullopt},
        {"0::/user.slice\n", std::nullopt},
        {"0::/system.slice/evil name;rm -rf.service\n", std::nullopt},
        {"0::/system.slice/../../etc.service\n", std::nullopt},
        {"not a cgroup file", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cgroupFile);
        auto path = unitPath(c.cgroupFile);
        // Either step may find nothing. A file without a usable path and a path without a unit
        // both end as nullopt, so the table does not tell which step declined.
        EXPECT_EQ(path ? unitOf(*path) : std::nullopt, c.unit);
    }
}

TEST(LinuxDesktopEntries, ExecLinesToTheProgramTheyStart) {
    struct Case {
        std::string exec;
        std::string program;
        std::string flatpak;
    };
    // The result is either a program or a Flatpak id, not both. Wrappers are looked through: in
    // "env -u GTK_MODULES GDK_BACKEND=x11 code --new-window" the env, its option with the argument
    // and the assignment are passed over, which leaves code. For sh -c the quoted command line is
    // split again, which gives thunderbird.
    const std::vector<Case> cases{
        {"firefox %u", "firefox", ""},
        {"/usr/lib/firefox-esr/firefox-esr %u", "/usr/lib/firefox-esr/firefox-esr", ""},
        {"\"/opt/My App/run\" --flag %F", "/opt/My App/run", ""},
        {"env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/spotify_spotify.desktop "
         "/snap/bin/spotify %U",
         "/snap/bin/spotify", ""},
        {"env -u GTK_MODULES GDK_BACKEND=x11 code --new-window", "code", ""},
        {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=gimp-2.10 --file-forwarding "
         "org.gimp.GIMP @@u %U @@",
         "", "org.gimp.GIMP"},
        {"sh -c \"thunderbird -compose\"", "thunderbird", ""},
        {"python3 /usr/share/foo/foo.py", "", ""},  // an interpreter names no program of its own
        {"\"unterminated %u", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        // Declared inside the loop so that an id found for one case cannot carry over into the
        // next. When execWords yields no words, launchedProgram is not called and this stays
        // empty, as those cases expect.
        std::string flatpak;
        auto words = execWords(c.exec);
        EXPECT_EQ(words ? launchedProgram(*words, &flatpak) : "", c.program);
        EXPECT_EQ(flatpak, c.flatpak);
    }
}

TEST(LinuxDesktopEntries, EntriesNamesAndWhatIsPassedOver) {
    // The second section has a Name of its own. It must not replace the application's, so the
    // checks below would see "New" if keys were read without regard to their section.
    const std::string firefox =
        "# comment\n[Desktop Entry]\nType=Application\nName=Firefox\nName[de]=Firefox-Browser\n"
        "Name[pt_BR]=Navegador Firefox\nExec=firefox %u\nStartupWMClass=Firefox\n[Desktop Action "
        "new]\nName=New\n";
    auto e = parseDesktopEntry(firefox, "org.mozilla.firefox", "/f.desktop", "");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Firefox");
    EXPECT_EQ(e->program, "firefox");
    // The file says Firefox; the class is kept in lower case, so whatever is compared with it has
    // to be lowered as well.
    EXPECT_EQ(e->wmClass, "firefox");
    EXPECT_EQ(parseDesktopEntry(firefox, "x", "/f", "de_AT.UTF-8")->name,
              "Firefox-Browser");  // language only
    // The encoding and the modifier are dropped before the lookup: pt_BR.UTF-8@x becomes pt_BR and
    // matches Name[pt_BR]. The C locale below matches no translated key and gets the plain Name.
    EXPECT_EQ(parseDesktopEntry(firefox, "x", "/f", "pt_BR.UTF-8@x")->name, "Navegador Firefox");
    EXPECT_EQ(parseDesktopEntry(firefox, "x", "/f", "C")->name, "Firefox");

    // No Exec: the entry still names the app; TryExec stands in as its program.
    auto noExec = parseDesktopEntry(
        "[Desktop Entry]\nType=Application\nName=Tool\nTryExec=/opt/tool/bin/tool\n", "t", "/t",
        "");
    ASSERT_TRUE(noExec);
    EXPECT_EQ(noExec->program, "/opt/tool/bin/tool");
    // Escapes are undone; an unknown one keeps its character; control characters go.
    EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nType=Application\nName=A\\sB\\q\\\nExec=a\n", "a",
                                "/a", "")
                  ->name,
              "A Bq");

    // Each text breaks one rule: not an application, hidden, without a name, a line that is no
    // key, an unclosed section header, keys before any header, and binary data. The last literal
    // is split after \x7f because the E that follows would otherwise be read as another hex digit,
    // and its length of 7 is given explicitly.
    for (const std::string& bad : {
             std::string("[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.org\n"),
             std::string("[Desktop Entry]\nType=Application\nName=Gone\nExec=gone\nHidden=true\n"),
             std::string("[Desktop Entry]\nType=Application\nExec=nameless\n"),
             std::string("[Desktop Entry]\nType=Application\nName=X\nthis line is no key\n"),
             std::string("[Desktop Entry\nType=Application\nName=X\n"),
             std::string("Type=Application\nName=X\n"),
             std::string("\x7f"
                         "ELF\x02\x01\x01",
                         7),
         }) {
        EXPECT_FALSE(parseDesktopEntry(bad, "b", "/b", "")) << bad;
    }
}

TEST(LinuxDesktopEntries, SandboxesSnapsAndAppImages) {
    EXPECT_EQ(
        flatpakAppId(
            "[Application]\nname=org.gimp.GIMP\nruntime=runtime/org.gnome.Platform/x86_64/45\n\n"
            "[Instance]\ninstance-id=123\n"),
        std::optional<std::string>("org.gimp.GIMP"));
    // The name counts only inside the [Application] section and only in the form of an application
    // id. A name with no section, one under [Instance], one with path steps and one without dots
    // are all refused, so the result cannot lead to another place when it is used in a path.
    for (const std::string& bad :
         {std::string("name=org.gimp.GIMP\n"), std::string("PK\x03\x04 zip bytes"),
          std::string("[Application]\nname=../../etc/passwd\n"),
          std::string("[Application]\nname=nodots\n"), std::string("[Instance]\nname=a.b.c\n"),
          std::string("")}) {
        EXPECT_FALSE(flatpakAppId(bad)) << bad;
    }

    // The snap's name is the directory right below /snap when a revision follows, here spotify
    // before 72. /snap/bin holds launchers and is no snap, and a path with .. in it is refused.
    EXPECT_EQ(snapOfPath("/snap/spotify/72/usr/share/spotify/spotify"),
              std::optional<std::string>("spotify"));
    EXPECT_FALSE(snapOfPath("/snap/bin/spotify"));
    EXPECT_FALSE(snapOfPath("/snap/../etc/passwd"));
    EXPECT_FALSE(snapOfPath("/usr/bin/snap"));

    // An environment block holds NUL-terminated entries. The length is spelled out because a
    // string built from the bare literal would end at the first NUL: 15 bytes for HOME and 57 for
    // APPIMAGE, each with its NUL, make 72.
    const std::string env = std::string(
        "HOME=/home/dev\0APPIMAGE=/home/dev/Applications/Obsidian-1.4.16.AppImage\0", 72);
    EXPECT_EQ(appImageOf(env),
              std::optional<std::string>("/home/dev/Applications/Obsidian-1.4.16.AppImage"));
    // The value has to be an absolute path free of control characters. The lengths 31 and 18
    // include the closing NUL, so these two are refused for their content and not for being cut
    // off.
    EXPECT_FALSE(appImageOf(std::string("APPIMAGE=relative/Foo.AppImage\0", 31)));
    EXPECT_FALSE(appImageOf(std::string("APPIMAGE=/tmp/a\nb\0", 18)));
    EXPECT_FALSE(appImageOf(std::string("APPIMAGE=/tmp/cut-off")));  // no terminating NUL
    // The extension goes in either letter case, then the version and what follows it:
    // Krita-5.2.2-x86_64 becomes Krita. A hyphen alone does not end the name, so my-tool_v2 loses
    // only _v2 and keeps my-tool.
    for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"/home/dev/Applications/Obsidian-1.4.16.AppImage", "Obsidian"},
             {"/opt/Krita-5.2.2-x86_64.appimage", "Krita"},
             {"/opt/my-tool_v2.AppImage", "my-tool"},
             {"/opt/Plain.AppImage", "Plain"}}) {
        EXPECT_EQ(appImageName(path), name) << path;
    }
}

TEST(LinuxUnitFiles, DescriptionsOfUnitFiles) {
    struct Case {
        std::string text;
        std::string unit;
        std::optional<std::string> description;
    };
    const std::vector<Case> cases{
        {"[Unit]\nDescription=Network Manager\nAfter=dbus.service\n", "NetworkManager.service",
         "Network Manager"},
        {"[Unit]\r\nDescription = OpenBSD Secure Shell server \r\n", "ssh.service",
         "OpenBSD Secure Shell server"},
        // A later assignment replaces an earlier one; other sections say nothing.
        {"[Unit]\nDescription=old\n[Service]\nDescription=not the "
         "unit's\n[Unit]\nDescription=new\n",
         "a.service", "new"},
        {"[Unit]\nDescription=Getty on %I (%i, %p, %n, %N, 100%%)\n", "getty@tty1.service",
         "Getty on tty1 (tty1, getty, getty@tty1.service, getty@tty1, 100%)"},
        {"[Unit]\nDescription=Mount %I\n", "mnt@home-dev\\x2ddata.service", "Mount home/dev-data"},
        {"[Unit]\nDescription=%H's %u\n", "x.service",
         "%H's %u"},  // the host's and user's are not the unit's
        {"[Unit]\nDescription=one \\\n# a comment inside\n  two\n", "c.service", "one    two"},
        {"[Service]\nDescription=outside\n", "d.service", std::nullopt},
        {"[Unit]\nDescription=\n", "e.service", std::nullopt},
        {"[Unit]\nDescription=bell\x07\n", "f.service", std::nullopt},
        {"\x7f"
         "ELF binary",
         "g.service", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unitDescription(c.text, c.unit), c.description);
    }
}

// Only a link target that starts with /memfd: is a memory file. A file on disk with memfd: in its
// own name is not, nor is an ordinary program deleted while it runs, although both kinds of link
// can end in "(deleted)".
TEST(LinuxProcessTable, ProgramsRunFromMemoryFiles) {
    EXPECT_TRUE(anonymousExecutable("/memfd:sealed-a9aca18e76d8 (deleted)"));
    EXPECT_TRUE(anonymousExecutable("/memfd:runc_cloned:/proc/self/exe (deleted)"));
    EXPECT_FALSE(anonymousExecutable("/usr/bin/memfd:odd"));
    EXPECT_FALSE(anonymousExecutable("/tmp/tool (deleted)"));
    // The name comes from the first argument alone, cut to its last path component, with a
    // trailing slash ignored: runc/ gives runc. An empty command line, a first argument that is
    // itself a memfd: name and one with control characters all fall back to the fixed name memfd.
    for (auto [cmdline, name] : std::vector<std::pair<std::string, std::string>>{
             {std::string("tools/backend\0--uid\0"
                          "0\0",
                          20),
              "backend"},
             {std::string("/usr/bin/runc\0init\0", 19), "runc"},
             {std::string("runc/\0", 6), "runc"},
             {std::string("memfd:sealed-1c\0", 16), "memfd"},
             {std::string("bad\x1b[2Jname\0", 13), "memfd"},
             {"", "memfd"}}) {
        EXPECT_EQ(anonymousProgramName(cmdline), name) << cmdline;
    }
}

// Gives each test a fresh directory of its own, so files written by one test cannot answer for
// another. Tests use it under an alias, which becomes their suite name.
class TempTree : public ::testing::Test {
protected:
    fs::path root;
    // mkdtemp writes the chosen name over the six X characters in place, so it needs the string's
    // own buffer. Root is assigned only after it succeeded.
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "velko-apps-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        root = dir;
    }
    // Removes symbolic links themselves and not what they point to.
    void TearDown() override { fs::remove_all(root); }
    // Creates missing parent directories and replaces a file that is already there, which the pid
    // reuse test relies on. The stream is a temporary that closes at the end of the statement, so
    // the text is on disk before the next read. Binary mode keeps the bytes as given.
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
};

using LinuxPackages = TempTree;

TEST_F(LinuxPackages, DpkgListsWithTheMergedUsrAlias) {
    // Three records: two installed packages and one that was removed and left only its
    // configuration files. The removed one must not count as installed, which the last check of
    // this test looks at directly.
    write("lib/dpkg/status",
          "Package: bash\nStatus: install ok installed\nVersion: 5.2.15-2+b7\n\n"
          "Package: libc6\nStatus: install ok installed\nArchitecture: amd64\nVersion: 2.36-9\n\n"
          "Package: gone\nStatus: deinstall ok config-files\nVersion: 1.0\n");
    write("lib/dpkg/info/bash.list", "/.\n/bin\n/bin/bash\n/usr/share/doc/bash/README\n");
    // The list's file name carries the architecture after a colon, while the status record calls
    // the package libc6. The version 2.36-9 is found only if the two are matched.
    write("lib/dpkg/info/libc6:amd64.list", "/usr/bin/ldd\n/lib/x86_64-linux-gnu/libc.so.6\n");
    write("lib/dpkg/info/bash.md5sums", "0123  bin/not-a-list\n");
    // No command runner is passed, so the answers have to come from the files written above.
    PackageIndex index(root.string(), nullptr);
    struct Case {
        std::string path;
        std::optional<PackageOrigin> owner;
    };
    // /bin and /usr/bin count as the same place in both directions: bash is listed under /bin and
    // found under /usr/bin, and ldd the other way round. The rest of the path must match in full,
    // so /usr/local/bin/bash has no owner despite its file name.
    const std::vector<Case> cases{
        {"/usr/bin/bash", PackageOrigin{"bash", "5.2.15-2+b7"}},  // listed as /bin/bash
        {"/bin/bash", PackageOrigin{"bash", "5.2.15-2+b7"}},
        {"/usr/bin/ldd", PackageOrigin{"libc6", "2.36-9"}},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", PackageOrigin{"libc6", "2.36-9"}},
        {"/bin/ldd", PackageOrigin{"libc6", "2.36-9"}},
        {"/usr/local/bin/bash", std::nullopt},
        {"/bin/not-a-list", std::nullopt},
        {"relative/bin/bash", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(index.owner(c.path), c.owner) << c.path;
    EXPECT_EQ(parseDpkgStatus("Package: gone\nStatus: deinstall ok config-files\nVersion: 1.0\n")
                  .count("gone"),
              0u);
}

TEST_F(LinuxPackages, RpmAskedOncePerFileWithThePathAsOneArgument) {
    // This tree has an rpm directory and no dpkg files, so the index has to ask the rpm command.
    fs::create_directories(root / "lib/rpm");
    auto commands = std::make_shared<fakes::FakeCommands>();
    const std::vector<std::string> format{"-qf", "--queryformat",
                                          "%{NAME}\t%{VERSION}-%{RELEASE}\n", "--"};
    // The path goes last, behind "--", which ends the options, so even a path that starts with a
    // hyphen is taken as a file. It stays a single argument, with the semicolon and blank of
    // "/opt/tool; reboot" inside it.
    auto args = [&](const std::string& path) {
        auto a = format;
        a.push_back(path);
        return a;
    };
    commands->respond("/usr/bin/rpm", args("/usr/bin/bash"),
                      fakes::CannedRun{"bash\t5.2.26-3.fc40\n", {}, 0, false, std::nullopt});
    commands->respond(
        "/usr/bin/rpm", args("/opt/tool; reboot"),
        fakes::CannedRun{
            "file /opt/tool; reboot is not owned by any package\n", {}, 1, false, std::nullopt});
    PackageIndex index(root.string(), commands);
    EXPECT_EQ(index.owner("/usr/bin/bash"), (PackageOrigin{"bash", "5.2.26-3.fc40"}));
    EXPECT_EQ(index.owner("/usr/bin/bash"), (PackageOrigin{"bash", "5.2.26-3.fc40"}));
    EXPECT_EQ(index.owner("/opt/tool; reboot"), std::nullopt);
    EXPECT_EQ(index.owner("/opt/tool\n--eval"), std::nullopt);  // never reaches rpm
    // Four questions lead to two runs: the first for bash and the one for the unowned file. The
    // repeated bash is answered from memory, and the path with a line break is turned down
    // beforehand.
    EXPECT_EQ(commands->callsTo("rpm").size(), 2u);
    EXPECT_FALSE(parseRpmAnswer("package bash is not installed\n"));
}

// A recorded desktop: a browser, a terminal running a build, a Flatpak, a snap, an
// AppImage, a service with workers, two containers, kernel threads, another user's login.
const std::string desktop = VELKO_FIXTURES "/linux/desktop";

// Points the host's directories at the recording, so the groups found do not depend on the machine
// that runs the tests.
HostPaths desktopPaths() {
    HostPaths p;
    p.proc = desktop + "/proc";
    p.sys = desktop + "/sys";
    p.var = desktop + "/var";
    p.dataDirs = {desktop + "/share", desktop + "/flatpak/exports/share",
                  desktop + "/snapd/desktop"};
    p.unitDirs = {desktop + "/systemd/system"};
    return p;
}

TEST(LinuxDesktopMachine, GroupsAreTheAppsAUserWouldName) {
    // Docker and Podman answer with their containers' names.
    auto commands = std::make_shared<fakes::FakeCommands>();
    // Both engines are asked with the same arguments. The full ids are needed because the control
    // group names carry all 64 digits.
    const std::vector<std::string> names{"ps", "-a", "--no-trunc", "--format",
                                         "{{.ID}}\t{{.Names}}"};
    // The second container is stopped and has no processes in the recording. Its name must not
    // produce a group, which the comparison of sizes at the end would reveal.
    commands->respond(
        "docker", names,
        "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081\tweb-proxy\n"
        "0123456789ab0123456789ab0123456789ab0123456789ab0123456789ab0123\tstopped-one\n");
    commands->respond("podman", names,
                      "9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9\tcache\n");
    System machine = makeHostSystem(desktopPaths());
    // Set before the machine is installed below, so the grouping reaches the canned engines and
    // not real ones.
    machine.commands = commands;
    ScopedSystem scoped{machine};
    ProcessReader reader;
    reader.netEnabled = false;
    // The result is thrown away. This pass makes the grouper meet the two containers, whose names
    // are fetched apart from the grouping; settle then waits for them, and the second pass can
    // show web-proxy and cache.
    AppGrouper::group(reader.sample());
    ContainerNames::settle();  // the engines' answers are in for the next tick
    auto groups = AppGrouper::group(reader.sample());

    struct Expect {
        std::string id;
        std::optional<std::string> bundleID;
        std::set<int32_t> members;
    };
    const std::string docker =
        "/system.slice/"
        "docker-3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081.scope";
    std::set<int32_t> firefox;
    for (int32_t pid = 2000; pid <= 2019; ++pid) firefox.insert(pid);
    // Keyed by the shown name, while the id inside tells what the group was formed by: a desktop
    // entry's path, a unit's path, or a prefix such as exe: or memfd: with a path or name. The
    // bundle id is the entry's or the unit's name and is absent where there is neither, as for
    // cargo.
    const std::map<std::string, Expect> expected{
        {"System", {"system:System", std::nullopt, {1, 2, 3, 14, 87, 1400, 1500}}},
        // Services go by their unit files' descriptions, keyed by the unit.
        {"Network Manager",
         {"/system.slice/NetworkManager.service", "NetworkManager.service", {700, 731, 732}}},
        {"Docker Application Container Engine",
         {"/system.slice/docker.service", "docker.service", {800}}},
        // A program run from a memory file, outside any unit, and the shell it runs.
        {"backend", {"memfd:backend", std::nullopt, {900, 901}}},
        // The same as another user sees it: the executable link is closed, the kernel
        // name is the memory file's.
        {"agent", {"memfd:agent", std::nullopt, {902}}},
        {"web-proxy", {docker, docker.substr(docker.rfind('/') + 1), {820, 821}}},
        {"cache",
         {"/machine.slice/"
          "libpod-9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9.scope",
          "libpod-9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9.scope",
          {830}}},
        // pingsender is the distribution's and works for the browser's scope.
        {"Firefox",
         {desktop + "/share/applications/org.mozilla.firefox.desktop", "org.mozilla.firefox",
          firefox}},
        // The shell and the build it runs join the terminal; a tool of the user's own stands alone.
        {"Terminal",
         {desktop + "/share/applications/org.gnome.Terminal.desktop",
          "org.gnome.Terminal",
          {3000, 3100, 3200, 3201}}},
        {"cargo", {"exe:/home/dev/.cargo/bin/cargo", std::nullopt, {3300}}},
        {"GNU Image Manipulation Program",
         {desktop + "/flatpak/exports/share/applications/org.gimp.GIMP.desktop",
          "org.gimp.GIMP",
          {4000, 4002, 4003}}},
        {"Spotify",
         {desktop + "/snapd/desktop/applications/spotify_spotify.desktop",
          "spotify_spotify",
          {5000, 5001, 5002}}},
        {"Obsidian",
         {"/home/dev/Applications/Obsidian-1.4.16.AppImage", std::nullopt, {6000, 6001}}},
        // Another user's program: its executable is closed, its kernel name and session are not.
        {"postgres", {"/user.slice/user-1001.slice/postgres", std::nullopt, {7000}}},
    };
    std::map<std::string, Expect> got;
    for (const auto& g : groups) {
        Expect e{g.id, g.bundleID, {}};
        for (const auto& p : g.processes) e.members.insert(p.pid);
        // Names serve as keys here, so a second group of the same name would be dropped by the
        // map. The assertion turns that into a failure, for instance when one app's processes are
        // split in two.
        ASSERT_TRUE(got.emplace(g.name, e).second) << "two groups named " << g.name;
    }
    for (const auto& [name, e] : expected) {
        SCOPED_TRACE(name);
        auto it = got.find(name);
        // Stops before the iterator is used, since a missing group leaves it at the end.
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->second.id, e.id);
        EXPECT_EQ(it->second.bundleID, e.bundleID);
        EXPECT_EQ(it->second.members, e.members);
    }
    // The loop above visits expected groups only. Equal sizes then rule out extra ones, such as a
    // helper process that ended up in a group of its own.
    EXPECT_EQ(got.size(), expected.size());
}

TEST(LinuxDesktopMachine, PublishersOfFlatpakAppsAndSnaps) {
    // The German name comes first but has a language tag, so it is passed over for the untagged
    // one.
    EXPECT_EQ(appStreamDeveloper(
                  "<component><developer id=\"org.gimp\"><name xml:lang=\"de\">GIMP-Team</name>"
                  "<name>The GIMP Team</name></developer></component>"),
              std::optional<std::string>("The GIMP Team"));
    EXPECT_EQ(appStreamDeveloper("<developer_name>Tom &amp; Jerry</developer_name>"),
              std::optional<std::string>("Tom & Jerry"));
    // Nothing is returned for a name outside a developer element, one with control characters, an
    // element that is never closed, or an empty text.
    for (const std::string& none : {std::string("<component><name>X</name></component>"),
                                    std::string("<developer_name>\x1b[2J</developer_name>"),
                                    std::string("<developer_name>cut off"), std::string("")}) {
        EXPECT_FALSE(appStreamDeveloper(none)) << none;
    }

    Publishers publishers({desktop + "/flatpak"}, desktop + "/var");
    struct Case {
        std::string path;
        std::string publisher;
    };
    // A publisher is found from a path inside the installed app as well as from its exported
    // desktop entry. Failure is an empty string and not an optional, so callers need to test for
    // emptiness.
    const std::vector<Case> cases{
        {"/snap/spotify/72/usr/share/spotify/spotify", "Spotify"},
        {desktop + "/snapd/desktop/applications/spotify_spotify.desktop", "Spotify"},
        {desktop + "/flatpak/exports/share/applications/org.gimp.GIMP.desktop", "The GIMP Team"},
        {desktop + "/flatpak/app/org.gimp.GIMP/current/active/files/bin/gimp-2.10",
         "The GIMP Team"},
        // A declaration whose publisher id would lead out of the store names nobody.
        {"/snap/sneaky/1/bin/sneaky", ""},
        {"/snap/unknown/1/bin/unknown", ""},
        {desktop + "/flatpak/exports/share/applications/org.example.None.desktop", ""},
        {desktop + "/flatpak/app/../../etc/passwd", ""},
        {"/usr/bin/bash", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(publishers.of(c.path), c.publisher) << c.path;
}

TEST(LinuxDesktopMachine, EntriesNamedInTheMessagesLanguage) {
    HostPaths paths = desktopPaths();
    paths.messagesLocale = "de_DE.UTF-8";
    auto apps = makeApps(paths);
    // Looked up by pid and start time. The path is the one seen inside the sandbox and does not
    // exist under that name in the recording's exported entries, yet the app's entry is found and
    // its German name chosen.
    auto gimp = apps->processBundle(4002, 1, "/app/bin/gimp-2.10");
    ASSERT_TRUE(gimp);
    EXPECT_EQ(gimp->name, "GNU Bildbearbeitungsprogramm");
    // Broken entries are passed over: the quoting of one names /usr/bin/make, which stays
    // unclaimed.
    EXPECT_FALSE(apps->executableBundle("/usr/bin/make"));
    EXPECT_FALSE(apps->executableBundle("/usr/bin/python3"));
}

using LinuxAppsTree = TempTree;

// One process's files: its control group and, when given, what its root holds.
TEST_F(LinuxAppsTree, AnswersAreKeptUntilThePidIsReused) {
    write("proc/50/cgroup", "0::/system.slice/cron.service\n");
    write("usr/cron.service", "[Unit]\nDescription=Regular background program processing daemon\n");
    HostPaths paths;
    paths.proc = (root / "proc").string();
    paths.var = (root / "var").string();
    paths.dataDirs = {};
    // The first directory is never created, and the unit file lies in the second. A missing
    // directory therefore must not end the search.
    paths.unitDirs = {(root / "etc").string(), (root / "usr").string()};
    auto apps = makeApps(paths);
    ASSERT_TRUE(apps->processUnit(50, 100.0));
    EXPECT_EQ(apps->processUnit(50, 100.0)->unit, "cron.service");
    // Changes the file behind an answer already given. With the same pid and start time, 50 and
    // 100.0, the old unit must still come back.
    write("proc/50/cgroup", "0::/system.slice/ssh.service\n");
    EXPECT_EQ(apps->processUnit(50, 100.0)->unit, "cron.service");  // not read again
    // The shown name is the unit file's description. For ssh.service below there is no unit file
    // in either directory, so the name falls back to the unit's own, ssh.
    EXPECT_EQ(apps->processBundle(50, 100.0, "/usr/sbin/cron")->name,
              "Regular background program processing daemon");
    EXPECT_EQ(apps->processUnit(50, 200.0)->unit,
              "ssh.service");  // a new process under the old pid
    EXPECT_EQ(apps->processBundle(50, 200.0, "/usr/sbin/sshd")->name, "ssh");
}

TEST_F(LinuxAppsTree, HostileSandboxFilesArePassedOver) {
    const std::string info = "[Application]\nname=org.evil.App\n";
    // A well-formed file outside any process's root. The link for pid 62 leads here, so following
    // it would yield org.evil.App and fail the test.
    write("etc/flatpak-info", info);
    // A pipe that would block a reader, a link out of the sandbox, a file too large,
    // text that is no ini file, a root that cannot be read.
    write("proc/60/cgroup", "0::/\n");
    write("proc/60/root/.flatpak-info", "[Application]\nname=org.good.App\n");
    write("proc/61/cgroup", "0::/\n");
    fs::create_directories(root / "proc/61/root");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. A reader
    // that does not check the file's type would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((root / "proc/61/root/.flatpak-info").c_str(), 0600), 0);
    write("proc/62/cgroup", "0::/\n");
    fs::create_directories(root / "proc/62/root");
    fs::create_symlink(root / "etc/flatpak-info", root / "proc/62/root/.flatpak-info");
    write("proc/63/cgroup", "0::/\n");
    // Starts with the same valid section, followed by 70000 characters of comment, so its size is
    // the reason to refuse it.
    write("proc/63/root/.flatpak-info", info + std::string(70000, '#') + "\n");
    write("proc/64/cgroup", "0::/\n");
    write("proc/64/root/.flatpak-info", "\x89PNG\r\n\x1a\n binary");
    write("proc/65/cgroup", "0::/system.slice/../../x\n");
    HostPaths paths;
    paths.proc = (root / "proc").string();
    paths.var = (root / "var").string();
    // With no desktop entries and no unit files to draw on, a bundle can come only from the
    // sandbox's own file.
    paths.dataDirs = {};
    paths.unitDirs = {};
    auto apps = makeApps(paths);
    // The same reads find a sound sandbox's app.
    auto good = apps->processBundle(60, 1, "/app/bin/thing");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->bundleID, std::optional<std::string>("org.good.App"));
    // Pid 65 has a control group path with .. in it and no root directory; pid 66 has no files at
    // all. Both must come back empty like the others.
    for (int32_t pid : {61, 62, 63, 64, 65, 66})
        EXPECT_FALSE(apps->processBundle(pid, 1, "/app/bin/thing")) << pid;
}

}  // namespace
}  // namespace velko::platform::linux
