// The dpkg index kept in a cache file: used while dpkg is unchanged, rebuilt when it
// changes, never trusted when damaged, another root's, or not the user's own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/LinuxPackages.hpp"
#include "platform/linux/LinuxPackagesCache.hpp"

namespace velko::platform::linux {
namespace {

namespace fs = std::filesystem;

const PackageOrigin bash{"bash", "5.2.15-2+b7"};
const PackageOrigin coreutils{"coreutils", "9.1-1"};

class PackageCache : public ::testing::Test {
protected:
    fs::path root, var, cache;
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "velko-pkgcache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        root = dir;
        var = root / "var";
        cache = root / "cache/velko/packages.index";  // its folders do not exist yet
        write("lib/dpkg/status",
              "Package: bash\nStatus: install ok installed\nVersion: 5.2.15-2+b7\n\n"
              "Package: coreutils\nStatus: install ok installed\nVersion: 9.1-1\n");
        write("lib/dpkg/info/bash.list", "/.\n/bin\n/bin/bash\n/usr/share/doc/bash/README\n");
        write("lib/dpkg/info/coreutils.list", "/bin/cat\n/usr/bin/env\n/bin/bash\n");
        age();
    }
    // dpkg's last run an hour ago: its stamp is settled.
    void age() {
        const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(var / "lib/dpkg/info", past);
        fs::last_write_time(var / "lib/dpkg/status", past);
    }
    std::string cacheBytes() {
        std::ifstream in(cache, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((var / relative).parent_path());
        std::ofstream(var / relative, std::ios::binary) << text;
    }
    std::optional<PackageOrigin> ask(const std::string& path) {
        PackageIndex index(var.string(), nullptr, cache.string());
        return index.owner(path);
    }
};

TEST_F(PackageCache, WrittenOnFirstReadAndAnsweredFromWhileDpkgIsUnchanged) {
    EXPECT_EQ(ask("/usr/bin/bash"), bash);  // the first list naming a file owns it
    ASSERT_TRUE(fs::is_regular_file(cache));
    EXPECT_EQ(fs::status(cache.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A list rewritten in place leaves dpkg's stamp as it was: the cache answers, which
    // shows the lists are not read again.
    const auto infoTime = fs::last_write_time(var / "lib/dpkg/info");
    write("lib/dpkg/info/bash.list", "/bin/dash\n");
    fs::last_write_time(var / "lib/dpkg/info", infoTime);
    EXPECT_EQ(ask("/bin/bash"), bash);
    EXPECT_EQ(ask("/usr/bin/cat"), coreutils);  // merged /usr through the cache too
    EXPECT_EQ(ask("/usr/bin/env"), coreutils);
    EXPECT_EQ(ask("/usr/share/doc/bash/README"), std::nullopt);  // never indexed
    EXPECT_EQ(ask("/usr/bin/dash"), std::nullopt);

    // A dpkg run rewrites the status file: the lists are read again, and while that
    // run is recent the cache is not replaced (another change within the same clock
    // tick would leave the same stamp).
    const std::string before = cacheBytes();
    write("lib/dpkg/status",
          "Package: bash\nStatus: install ok installed\nVersion: 5.2.21-2\n\n"
          "Package: coreutils\nStatus: install ok installed\nVersion: 9.1-1\n");
    EXPECT_EQ(ask("/usr/bin/bash"), (PackageOrigin{"coreutils", "9.1-1"}));
    EXPECT_EQ(ask("/bin/dash"), (PackageOrigin{"bash", "5.2.21-2"}));
    EXPECT_EQ(cacheBytes(), before);
    age();
    EXPECT_EQ(ask("/bin/dash"), (PackageOrigin{"bash", "5.2.21-2"}));
    EXPECT_NE(cacheBytes(), before);
}

TEST_F(PackageCache, NewListRebuildsTheIndex) {
    EXPECT_EQ(ask("/usr/bin/ls"), std::nullopt);
    write("lib/dpkg/info/ls.list", "/usr/bin/ls\n");  // a package added: the folder changes
    EXPECT_EQ(ask("/usr/bin/ls"), (PackageOrigin{"ls", ""}));
    age();
    EXPECT_EQ(ask("/usr/bin/ls"), (PackageOrigin{"ls", ""}));
    fs::remove(var / "lib/dpkg/info/ls.list");
    age();
    EXPECT_EQ(ask("/usr/bin/ls"), std::nullopt);
}

TEST_F(PackageCache, UntrustedFilesAreIgnoredAndReplaced) {
    ASSERT_EQ(ask("/bin/cat"), coreutils);
    const std::string good = cacheBytes();
    ASSERT_GT(good.size(), 100u);
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const auto put = [&](const std::string& bytes) {
        fs::remove(cache);
        std::ofstream(cache, std::ios::binary) << bytes;
    };
    const std::vector<Case> cases{
        {"truncated", [&] { put(good.substr(0, good.size() - 4)); }},
        {"too short for a header", [&] { put(good.substr(0, 20)); }},
        {"one byte more", [&] { put(good + "x"); }},
        {"another format", [&] { put("XXXXXXXX" + good.substr(8)); }},
        {"a package's name past the text",
         [&] {
             std::string bad = good;
             // The first package's name length, after the magic, header and root path.
             const size_t at = 8 + 10 * 8 + var.string().size();
             bad[at + 3] = '\x7f';
             put(bad);
         }},
        {"an owner past the packages",
         [&] {
             std::string bad = good;
             for (size_t i = bad.size() - 4; i < bad.size(); ++i) bad[i] = '\xff';
             put(bad);
         }},
        {"a link to the good file",
         [&] {
             const fs::path elsewhere = root / "elsewhere.index";
             fs::remove(elsewhere);
             std::ofstream(elsewhere, std::ios::binary) << good;
             fs::remove(cache);
             fs::create_symlink(elsewhere, cache);
         }},
        {"another user's file",
         [&] {
             put(good);
             ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's file" && ::geteuid() != 0) continue;
        c.spoil();
        for (const char* path : {"/bin/cat", "/usr/bin/cat", "/usr/bin/env"})
            EXPECT_EQ(ask(path), coreutils) << path;
        EXPECT_EQ(ask("/bin/bash"), bash);
        // The lists were read and the cache written afresh in place of what was there.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
        EXPECT_EQ(cacheBytes(), good);
        struct stat st {};
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(PackageCachePath, FollowsTheUsersCacheFolder) {
    const char* savedXdg = std::getenv("XDG_CACHE_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
    ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(packageCachePath("/var").rfind("/x/cache/velko/packages-", 0), 0u);
    EXPECT_NE(packageCachePath("/var"), packageCachePath("/srv/image/var"));
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    ::setenv("HOME", "/home/ada", 1);
    EXPECT_EQ(packageCachePath("/var").rfind("/home/ada/.cache/velko/packages-", 0), 0u);
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(packageCachePath("/var"), "");
    ::unsetenv("HOME");
    EXPECT_EQ(packageCachePath("/var"), "");
    if (savedXdg) ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velko::platform::linux
