// The helper commands' plumbing without a helper: which failure a reply stands for,
// the refusal while the dynamic linker's variables are set, the settings a charge-set
// changes, the fan request a speed stands for, and the usage table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HelperRequests.hpp"

namespace velko::cli {
namespace {

using nlohmann::json;

// Feeds tables of made-up inputs to the functions behind the helper commands and compares exact
// results. The first two tests settle whether a request can go ahead: readPing and helperFailure
// turn an optional JSON reply into a version or a failure text, and loadedLibrariesProblem looks
// variables up through a callback. The rest cover what is asked for and shown: applyChargeChanges,
// fanRequest with fanDoneText, and usageTable beside usageJson. Each test builds its own data, so
// no state is shared.
TEST(HelperRequests, RepliesTellTheVersionOrWhyNot) {
    struct Case {
        const char* what;
        std::optional<json> reply;
        std::optional<int64_t> version;
        const char* pingFailure;
        const char* callFailure;  // for a call whose own fallback is "no settings"
    };
    // The two failure columns part when a reply has neither a usable version nor an error text:
    // for version "3" the ping says the helper is not running, while helperFailure returns the
    // caller's fallback. An absent reply overrides that fallback, and an error that is text passes
    // through both unchanged.
    const std::vector<Case> cases{
        {"no helper", std::nullopt, std::nullopt, "Helper not running", "Helper not running"},
        {"a version", json{{"version", 3}}, 3, "", "no settings"},
        {"refused", json{{"error", "Not allowed"}}, std::nullopt, "Not allowed", "Not allowed"},
        {"a version that is text", json{{"version", "3"}}, std::nullopt, "Helper not running",
         "no settings"},
        {"a version that is a fraction", json{{"version", 3.5}}, std::nullopt, "Helper not running",
         "no settings"},
        {"an error that is not text", json{{"error", 7}}, std::nullopt, "Helper not running",
         "no settings"},
        {"not an object", json::array({1, 2}), std::nullopt, "Helper not running", "no settings"},
    };
    for (const auto& c : cases) {
        const auto ping = readPing(c.reply);
        EXPECT_EQ(ping.version, c.version) << c.what;
        EXPECT_EQ(ping.failure, c.pingFailure) << c.what;
        EXPECT_EQ(helperFailure(c.reply, "no settings"), c.callFailure) << c.what;
    }
}

TEST(HelperRequests, FanAndChargeRequestsAreRefusedWithTheLinkersVariablesSet) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> problem;
    };
    // A variable set to an empty string counts as unset, so an empty LD_PRELOAD passes just as
    // HOME does.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{{"LD_PRELOAD", ""}}, std::nullopt},
        {{{"HOME", "/root"}}, std::nullopt},
        {{{"LD_PRELOAD", "/tmp/x.so"}}, "Refusing to change fans or charging with LD_PRELOAD set"},
        {{{"LD_LIBRARY_PATH", "/tmp"}},
         "Refusing to change fans or charging with LD_LIBRARY_PATH set"},
        {{{"LD_AUDIT", "a.so"}}, "Refusing to change fans or charging with LD_AUDIT set"},
    };
    for (const auto& c : cases) {
        // The callback answers like getenv, with null for a name that is not there. The pointer it
        // returns points into c.env, which outlives the call.
        const auto problem = loadedLibrariesProblem([&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(problem, c.problem) << (c.env.empty() ? "" : c.env.begin()->first);
    }
}

TEST(HelperRequests, ChargeSetChangesOnlyWhatWasGiven) {
    ChargeConfig stored;
    stored.enabled = true;
    stored.limit = 70;
    stored.sailing = 3;
    stored.heatProtection = true;
    stored.heatCelsius = 38;
    stored.discharge = false;
    stored.topUp = false;
    stored.magsafeLight = true;

    EXPECT_EQ(applyChargeChanges(stored, {}), stored);

    ChargeChanges some;
    some.limit = 90;
    some.heatProtection = false;  // a false that was given is not "not given"
    some.heatCelsius = 41.5;
    ChargeConfig expected = stored;
    expected.limit = 90;
    expected.heatProtection = false;
    expected.heatCelsius = 41.5;
    EXPECT_EQ(applyChargeChanges(stored, some), expected);

    // Both lists are filled by position, so reordering the fields of either struct changes what
    // this checks. Each value differs from the stored one (70 to 55, 3 to 10), so a field left
    // uncopied would show.
    ChargeChanges all{false, 55, 10, false, 45, true, true, false};
    const ChargeConfig changed = applyChargeChanges(stored, all);
    EXPECT_EQ(changed, (ChargeConfig{false, 55, 10, false, 45, true, true, false}));
}

TEST(HelperRequests, FanSpeedsAndWhatIsSaid) {
    struct Case {
        const char* speed;
        bool automatic;
        double rpm;
        const char* mode;
        const char* text;
    };
    // "auto" and "0" both give 0 rpm, so only the automatic flag tells them apart. The null text
    // leaves the wording for a fractional speed unchecked.
    const std::vector<Case> cases{
        {"auto", true, 0, "auto", "Fan 1 back to automatic control"},
        {"2400", false, 2400, "manual", "Fan 1 set to 2400 rpm (within the fan's limits)"},
        {"0", false, 0, "manual", "Fan 1 set to 0 rpm (within the fan's limits)"},
        {"1800.5", false, 1800.5, "manual", nullptr},
    };
    for (const auto& c : cases) {
        const FanRequest r = fanRequest(c.speed);
        EXPECT_EQ(r.automatic, c.automatic) << c.speed;
        EXPECT_DOUBLE_EQ(r.rpm, c.rpm) << c.speed;
        EXPECT_STREQ(r.mode(), c.mode) << c.speed;
        if (c.text) {
            EXPECT_EQ(fanDoneText(1, r), c.text) << c.speed;
        }
    }
}

TEST(HelperRequests, UsageRowsFollowTheAskedPidsAndMarkTheUnread) {
    RawUsage u{1500000, 4096, 7, 10, 20, 3, 4};
    // The map sorts 7 before 42, so rows in the order 42, 99, 7 can only come from the asked list.
    // Pid 99 has no entry and is marked, while pid 7 has an entry of zeros and gets a normal row.
    const std::map<int32_t, RawUsage> counters{{42, u}, {7, RawUsage{}}};
    const std::string table = usageTable({42, 99, 7}, counters);
    EXPECT_EQ(table,
              "     PID         CPU ns         Memory      Energy nJ      Disk read   Disk "
              "written   Wake-ups Threads\n"
              "      42        1500000           4096              7             10             "
              "20          3       4\n"
              "      99 no counters\n"
              "       7              0              0              0              0             "
              " 0          0       0\n");

    // The JSON takes no asked list, so 99 leaves no trace and the size is 2. Keys are pids written
    // as text.
    const json doc = usageJson(counters);
    EXPECT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.at("42").at("cpuNs"), 1500000);
    EXPECT_TRUE(doc.at("7").is_object());
    // No counters must still give an empty object, since a default json value is null and would
    // not compare equal.
    EXPECT_EQ(usageJson({}), json::object());
}

}  // namespace
}  // namespace velko::cli
