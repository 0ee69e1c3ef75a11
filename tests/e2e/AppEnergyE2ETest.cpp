// velko record on a machine whose RAPL counters a writer drives: the energy measured
// while it records is shared among the running apps, and `history top-apps --order-by
// energy` ranks them by it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/Process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string velkoBin = VELKO_BIN "/velko";

class AppEnergy : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-app-energy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        sys = dir / "sys";
        fs::copy(std::string(VELKO_FIXTURES) + "/linux/rapl-intel-laptop/sys", sys,
                 fs::copy_options::recursive);
    }
    void TearDown() override {
        if (spinner > 0) {
            ::kill(spinner, SIGKILL);
            ::waitpid(spinner, nullptr, 0);
        }
        ::unsetenv("VELKO_SYS_ROOT");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir, sys;
    pid_t spinner = -1;
};

TEST_F(AppEnergy, RecordedAppsShareTheMeasuredEnergy) {
    // A process that keeps one CPU busy, so that some app certainly used the processor.
    spinner = ::fork();
    ASSERT_GE(spinner, 0);
    if (spinner == 0) {
        volatile unsigned long n = 0;
        for (;;) {
            const unsigned long next = n + 1;
            n = next;
        }
    }

    // The core zone's counter gains 1 J every 50 ms (20 W) while the recording runs.
    const fs::path counter = sys / "class/powercap/intel-rapl:0:0/energy_uj";
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> added{0};  // microjoules
    std::thread writer([&] {
        uint64_t value = 20'000'000;
        while (writing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            value += 1'000'000;
            {
                std::ofstream out(counter.string() + ".new");
                out << value << "\n";
            }
            fs::rename(counter.string() + ".new", counter);  // never a half-written number
            added += 1'000'000;
        }
    });

    // Several ticks even when a loaded machine makes the first, cold one slow; a run
    // too short to share any energy runs again, longer, on a fresh database.
    const std::string db = (dir / "history.sqlite").string();
    velko::e2e::Outcome r;
    uint64_t base = 0;  // microjoules added before the run that counts
    nlohmann::json rows;
    for (const int window : {2500, 6000}) {
        fs::remove(db);
        base = added.load();
        ::setenv("VELKO_SYS_ROOT", sys.c_str(), 1);
        {
            velko::e2e::Process rec(velkoBin, {"record", "--interval", "0.2", "--db", db},
                                    (dir / "out").string(), (dir / "err").string());
            ASSERT_TRUE(rec.started());
            std::this_thread::sleep_for(std::chrono::milliseconds(window));
            rec.signal(SIGTERM);
            EXPECT_EQ(rec.wait(std::chrono::seconds(10)), std::optional<int>(0))
                << velko::e2e::slurp((dir / "err").string());
        }
        ::unsetenv("VELKO_SYS_ROOT");
        r = velko::e2e::run(velkoBin,
                            {"history", "top-apps", "--order-by", "energy", "--limit", "1000",
                             "--db", db, "--json"},
                            dir.string());
        ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
        rows = nlohmann::json::parse(r.out);
        if (rows.is_array() && !rows.empty() && rows.front().at("energy").get<double>() > 0) break;
    }
    writing = false;
    writer.join();
    ASSERT_TRUE(rows.is_array());
    ASSERT_FALSE(rows.empty());

    const double writtenWh = static_cast<double>(added.load() - base) / 1e6 / 3600;
    double sumWh = 0, previous = rows.front().at("energy").get<double>();
    for (const auto& row : rows) {
        const double wh = row.at("energy").get<double>();
        EXPECT_GE(wh, 0) << row.dump();
        EXPECT_LE(wh, previous) << "not ranked by energy: " << row.dump();
        previous = wh;
        sumWh += wh;
    }
    // The busiest app got some of it; all of them together no more than was measured
    // (the idle share stays with nobody).
    EXPECT_GT(rows.front().at("energy").get<double>(), 0) << r.out;
    EXPECT_GT(sumWh, 0);
    EXPECT_LE(sumWh, writtenWh * 1.01)
        << "apps " << sumWh << " Wh, measured at most " << writtenWh << " Wh";
}

}  // namespace
