#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileText.hpp"

namespace velko::toolbox {
namespace {

TEST(FileText, LinesEndAtLineFeedsWithoutAnEmptyLastLine) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\n\ntwo\n\n", {"one", "", "two", ""}},
        {"a\r\nb", {"a\r", "b"}},  // a carriage return stays for the caller to drop
    };
    for (const auto& c : cases) EXPECT_EQ(lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(FileText, AProcRecordComesWholeFromOneRead) {
    // The same text as reading on to the end, and the same first bytes under a limit.
    for (const char* path : {"/proc/self/cgroup", "/proc/self/cmdline", "/proc/self/environ"}) {
        SCOPED_TRACE(path);
        const auto whole = readFile(path);
        ASSERT_TRUE(whole);
        ASSERT_GT(whole->size(), 5u);
        EXPECT_EQ(readProcRecord(path, 1 << 20), whole);
        EXPECT_EQ(readProcRecord(path, 5), whole->substr(0, 5));
    }
    EXPECT_FALSE(readProcRecord("/proc/self/no-such-file", 4096));
}

TEST(FileText, LowercaseTouchesOnlyAsciiCapitals) {
    EXPECT_EQ(lowercase("Firefox-ESR_2.AppImage"), "firefox-esr_2.appimage");
    EXPECT_EQ(lowercase("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
    // UTF-8 bytes of "ÉCOLE" keep their capital É: only ASCII is folded.
    EXPECT_EQ(lowercase("\xC3\x89"
                        "COLE"),
              "\xC3\x89"
              "cole");
    EXPECT_EQ(lowercase(""), "");
}

// A cache folder is made or taken only where it is the user's own: a folder owned by
// someone else (root run with another user's home) or a link planted in its place is
// neither used nor written into.
TEST(FileText, OwnFoldersAreMadeAndTakenOnlyWhereTheyAreTheUsers) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "velko-own-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path base = pattern;
    const bool root = ::geteuid() == 0;
    const uid_t other = 65534;
    fs::create_directories(base / "other");
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "link");
    if (root) {
        ASSERT_EQ(::chown((base / "other").c_str(), other, other), 0);
    }

    struct Case {
        std::string folder;
        bool made;
        bool needsRoot;  // needs a folder of another user's, which only root can make
    };
    const std::vector<Case> cases{
        {"fresh", true, false},        // made
        {"fresh/a/b", true, false},    // with its missing parents
        {"elsewhere", true, false},    // already the user's
        {"link", false, false},        // a link in its place
        {"link/cache", true, false},   // a link higher up is followed
        {"file", false, false},        // not a folder
        {"other", false, true},        // someone else's
        {"other/velko", false, true},  // not made inside someone else's
    };
    {
        std::FILE* f = std::fopen((base / "file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        const fs::path folder = base / c.folder;
        EXPECT_EQ(makeOwnFolders(folder.string()), c.made) << c.folder;
        if (c.made) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << c.folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.folder;
            EXPECT_EQ(st.st_uid, ::geteuid()) << c.folder;
        }
    }
    if (root) {
        EXPECT_FALSE(fs::exists(base / "other/velko"));  // nothing of root's left there
    }
    std::error_code ec;
    fs::remove_all(base, ec);
}

}  // namespace
}  // namespace velko::toolbox
