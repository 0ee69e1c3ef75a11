/*
 * Checks how open files are assigned to the volume that holds them and grouped there under an app
 * name. Tests fill a fake descriptor table, then call OpenFilesScanner::scan, or
 * FDReader::openFiles followed by OpenFilesScanner::place, with hand-made processes, apps and
 * volumes. The result has one usage per volume, in the order the volumes were passed, so
 * assertions index it directly. The last test leaves the scanner aside and covers the JSON form
 * and hash of a usage.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fakes/FakeDescriptors.hpp"
#include "platform/System.hpp"
#include "velko/DevTools.hpp"
#include "velko/Json.hpp"

namespace velko {
namespace {

// The name is copied from path before path is moved away; swapping the two assignments would leave
// the name unspecified.
VolumeInfo volume(std::string path) {
    VolumeInfo v;
    v.name = path;
    v.path = std::move(path);
    return v;
}

ProcessSample process(int32_t pid, std::string name) {
    ProcessSample p;
    p.pid = pid;
    p.name = std::move(name);
    return p;
}

class OpenFilesScannerTest : public ::testing::Test {
protected:
    // Must stay above scoped: members are initialised in declaration order, and the callback given
    // to scoped reads this pointer.
    std::shared_ptr<fakes::FakeDescriptors> descriptors =
        std::make_shared<fakes::FakeDescriptors>();
    // Installs the very object the tests hold, so entries added in a test body reach the scanner
    // and its socketQueries counter can be read back afterwards.
    platform::ScopedSystem scoped{[this](platform::System& s) { s.descriptors = descriptors; }};
};

TEST_F(OpenFilesScannerTest, FilesGoToTheLongestContainingMountPoint) {
    descriptors->file(10, 3, "/Volumes/USB/a.pdf");
    descriptors->file(10, 4, "/Users/dev/notes.txt");
    descriptors->file(11, 3, "/Volumes/USB2/x");  // not on /Volumes/USB
    descriptors->file(12, 5, "/Volumes/USB/b.mov");
    descriptors->file(12, 6, "/Volumes/USB");  // the mount point itself is on the parent volume
    descriptors->listen(12, 7, 80, "0.0.0.0", true);  // sockets are not asked for
    // Pid 13 has no descriptors in the fake and must add nothing to the result.
    const std::vector<ProcessSample> processes{process(10, "Preview"), process(11, "cp"),
                                               process(12, "mpv"), process(13, "gone")};
    AppGroup preview;
    preview.name = "Preview";
    preview.processes = {process(10, "Preview")};
    const std::vector<VolumeInfo> volumes{volume("/"), volume("/Volumes/USB"),
                                          volume("/Volumes/Empty")};

    auto usage = OpenFilesScanner::scan(processes, {preview}, volumes);
    // A volume with no open files still gets its usage, so /Volumes/Empty counts here.
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_EQ(usage[0].id(), "/");
    EXPECT_EQ(usage[1].id(), "/Volumes/USB");

    EXPECT_EQ(usage[1].apps,
              (std::map<std::string, std::vector<OpenFile>>{
                  {"Preview", {{10, "Preview", "/Volumes/USB/a.pdf"}}},
                  {"mpv", {{12, "mpv", "/Volumes/USB/b.mov"}}}}));  // no app: its process name
    EXPECT_FALSE(usage[1].canEject());
    // A mount point contains a path only at a component boundary: /Volumes/USB2/x starts with the
    // text /Volumes/USB but falls through to "/".
    EXPECT_EQ(usage[0].apps, (std::map<std::string, std::vector<OpenFile>>{
                                 {"Preview", {{10, "Preview", "/Users/dev/notes.txt"}}},
                                 {"cp", {{11, "cp", "/Volumes/USB2/x"}}},
                                 {"mpv", {{12, "mpv", "/Volumes/USB"}}}}));
    EXPECT_TRUE(usage[2].apps.empty());
    EXPECT_TRUE(usage[2].canEject());
    EXPECT_EQ(descriptors->socketQueries, 0);
}

// The files read first, for every pid, then placed once their processes are sampled,
// come out as a scan of the sampled processes does; a holder that was not sampled (it
// ended in between) leaves nothing.
TEST_F(OpenFilesScannerTest, FilesReadBeforeTheSampleArePlacedAsAScanPlacesThem) {
    descriptors->file(10, 3, "/Volumes/USB/a.pdf");
    descriptors->file(10, 4, "/Users/dev/notes.txt");
    descriptors->file(11, 3, "/Volumes/USB2/x");
    descriptors->file(12, 5, "/Volumes/USB/b.mov");
    // Pid 14 is read below but is missing from processes, so it plays the holder that ended.
    descriptors->file(14, 3, "/Volumes/USB/ended.log");
    const std::vector<ProcessSample> processes{process(10, "Preview"), process(11, "cp"),
                                               process(12, "mpv")};
    AppGroup preview;
    preview.name = "Preview";
    preview.processes = {process(10, "Preview")};
    const std::vector<VolumeInfo> volumes{volume("/"), volume("/Volumes/USB")};

    // Only pids go in, so the read cannot know process names yet; place fills them in from the
    // samples.
    auto files = FDReader::openFiles({10, 11, 12, 14});
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].processName, "");
    const auto placed = OpenFilesScanner::place(std::move(files), processes, {preview}, volumes);
    // The scan is never told about pid 14, so equality also proves that place dropped ended.log.
    EXPECT_EQ(placed, OpenFilesScanner::scan(processes, {preview}, volumes));
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1].apps.count("Preview"), 1u);
    EXPECT_EQ(placed[1].apps.at("mpv"), (std::vector<OpenFile>{{12, "mpv", "/Volumes/USB/b.mov"}}));
}

TEST_F(OpenFilesScannerTest, WithoutRootUnmatchedFilesAreDropped) {
    // With no "/" in the list nothing contains this path, and no catch-all usage is made for it.
    descriptors->file(10, 3, "/home/dev/a");
    descriptors->file(10, 4, "/mnt/data/b");
    auto usage = OpenFilesScanner::scan({process(10, "vim")}, {}, {volume("/mnt/data")});
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(
        usage[0].apps,
        (std::map<std::string, std::vector<OpenFile>>{{"vim", {{10, "vim", "/mnt/data/b"}}}}));
}

// Files on the kernel's and memory file systems keep no volume busy, unless a volume is
// mounted below them (a USB stick under /run/media).
TEST_F(OpenFilesScannerTest, FilesOnUnlistedFileSystemsAreOnNoVolume) {
    struct Case {
        const char* path;
        const char* volume;  // "" when on none
    };
    const Case cases[] = {
        {"/proc", ""},
        {"/proc/4242/fd", ""},
        {"/run/user/1000/bus", ""},
        {"/sys/kernel/mm/transparent_hugepage/enabled", ""},
        {"/run/media/dev/USB/a.pdf", "/run/media/dev/USB"},
        {"/procedures/notes", "/"},  // only below /proc, not beside it
        {"/home/dev/notes", "/"},
    };
    // Gives each path its own descriptor number, so that no entry of pid 10 shares a number with
    // another.
    int fd = 3;
    for (const auto& c : cases) descriptors->file(10, fd++, c.path);
    const std::vector<VolumeInfo> volumes{volume("/"), volume("/run/media/dev/USB")};
    // /run covers both /run paths, but the volume /run/media/dev/USB is a longer match for a.pdf
    // and wins over it.
    const std::vector<std::string> unlisted{"/proc", "/run", "/sys"};

    const auto usage = OpenFilesScanner::scan({process(10, "tool")}, {}, volumes, unlisted);
    ASSERT_EQ(usage.size(), 2u);
    // The case paths are all different, so flattening the usages into one map loses none of them.
    std::map<std::string, std::string> placed;  // path → volume
    for (const auto& u : usage)
        for (const auto& [app, files] : u.apps)
            for (const auto& f : files) placed[f.path] = u.id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A path found on no volume reads as "", the same marker the table uses.
        const auto it = placed.find(c.path);
        EXPECT_EQ(it == placed.end() ? "" : it->second, c.volume);
    }
    // Without the unlisted mount points every file is on a volume, as before.
    size_t files = 0;
    for (const auto& u : OpenFilesScanner::scan({process(10, "tool")}, {}, volumes))
        for (const auto& [app, list] : u.apps) files += list.size();
    EXPECT_EQ(files, std::size(cases));
}

TEST_F(OpenFilesScannerTest, RootListedFirstIsTriedLastAndLaterAppWins) {
    descriptors->file(10, 3, "/mnt/aa/f");
    descriptors->file(10, 4, "/mnt/aa/g");
    // Both groups claim pid 10; its files must go to the later one and not appear under both.
    AppGroup first, second;
    first.name = "First";
    first.processes = {process(10, "tool")};
    second.name = "Second";
    second.processes = {process(10, "tool")};
    // "/" comes first in the list but is tried after the longer mount points.
    auto usage = OpenFilesScanner::scan({process(10, "tool")}, {first, second},
                                        {volume("/"), volume("/mnt/bb"), volume("/mnt/aa")});
    ASSERT_EQ(usage.size(), 3u);
    // "/" contains both files too, yet stays empty because /mnt/aa is the longer match.
    EXPECT_TRUE(usage[0].apps.empty());
    EXPECT_TRUE(usage[1].apps.empty());
    // Stops the test here if the key is missing, since at() below would throw.
    ASSERT_EQ(usage[2].apps.count("Second"), 1u);
    EXPECT_EQ(usage[2].apps.at("Second").size(), 2u);  // in scan order
    EXPECT_EQ(usage[2].apps.at("Second")[1].path, "/mnt/aa/g");
}

TEST_F(OpenFilesScannerTest, JsonKeysAndStrictRead) {
    DiskFileUsage u{volume("/Volumes/USB"), {{"Preview", {{10, "Preview", "/Volumes/USB/a.pdf"}}}}};
    nlohmann::json j = u;
    EXPECT_TRUE(j.contains("volume"));
    EXPECT_TRUE(j.contains("apps"));
    // An exact count, so an extra key in the JSON fails the test as well.
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(json::decode<DiskFileUsage>(j), u);
    // Removes a field three levels down: a nested gap must make the whole decode fail, not yield a
    // file with an empty path.
    j["apps"]["Preview"][0].erase("path");
    EXPECT_FALSE(json::decode<DiskFileUsage>(j));
    // Same volume, different apps: the hash has to take in the files and not just the volume.
    EXPECT_NE(std::hash<DiskFileUsage>{}(u),
              std::hash<DiskFileUsage>{}(DiskFileUsage{volume("/Volumes/USB"), {}}));
}

}  // namespace
}  // namespace velko
