// `cmake --install` into a temporary prefix: the programs, the helper's service and
// allow-list that name each other there, the state folder, and a unit systemd accepts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/Process.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// `cmake --install` of one build folder, one at a time: every install writes the build
// folder's install_manifest.txt, and the tests run side by side.
e2e::Outcome installInto(const std::string& prefix, const std::string& dir) {
    const int lock = ::open(VELKO_BIN "/.install-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    auto outcome = e2e::run(VELKO_CMAKE, {"--install", VELKO_BIN, "--prefix", prefix}, dir,
                            std::chrono::seconds(60));
    if (lock >= 0) ::close(lock);
    return outcome;
}

class Install : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        prefix = dir + "/opt";
        const auto installed = installInto(prefix, dir);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string text(const std::string& path) const { return e2e::slurp(prefix + "/" + path); }

    std::string dir, prefix;
    const std::string unit = "lib/systemd/system/velko-helper.service";
};

TEST_F(Install, EveryFileLandsUnderThePrefixAndNamesTheOthersThere) {
    for (const char* program :
         {"bin/velko", "libexec/velko/com.velko.helper", "sbin/velko-helper"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(::access((prefix + "/" + program).c_str(), X_OK), 0);
    }
    EXPECT_EQ(fs::read_symlink(prefix + "/sbin/velko-helper"),
              prefix + "/libexec/velko/com.velko.helper");
    EXPECT_TRUE(fs::is_directory(prefix + "/var/lib/velko"));
    EXPECT_EQ(text("etc/velko/helper-allowed"), prefix + "/bin/velko\n");

    const std::string service = text(unit);
    const std::string helper = prefix + "/libexec/velko/com.velko.helper";
    for (const std::string& line :
         {"ExecStart=" + helper + " --socket /run/com.velko.helper.sock --allowed " + prefix +
              "/etc/velko/helper-allowed --charge-file " + prefix + "/var/lib/velko/charge.json\n",
          "ExecStopPost=" + helper + " --restore --charge-file " + prefix +
              "/var/lib/velko/charge.json\n",
          std::string("Restart=on-failure\n"), "ReadWritePaths=" + prefix + "/var/lib/velko /run\n",
          std::string("ProtectSystem=strict\n")}) {
        EXPECT_NE(service.find(line), std::string::npos) << line << "\nin\n" << service;
    }
    // The fan and battery attributes stay writable: nothing in the unit closes /sys.
    for (const char* closing :
         {"ProtectKernelTunables=yes", "InaccessiblePaths=/sys", "ReadOnlyPaths=/sys"})
        EXPECT_EQ(service.find(closing), std::string::npos) << closing;

    // Installing again keeps an allow-list someone has edited.
    e2e::run("/bin/sh", {"-c", "echo /usr/bin/other > '" + prefix + "/etc/velko/helper-allowed'"},
             dir);
    ASSERT_EQ(installInto(prefix, dir).status, 0);
    EXPECT_EQ(text("etc/velko/helper-allowed"), "/usr/bin/other\n");
}

TEST_F(Install, SystemdAcceptsTheUnit) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    const auto verified =
        e2e::run(analyze, {"verify", prefix + "/" + unit}, dir, std::chrono::seconds(60));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");  // warnings too
}

}  // namespace
}  // namespace velko
