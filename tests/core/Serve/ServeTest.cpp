// velko serve's parts without sockets: the exposition text, the app counters with
// their bounded cardinality, the JSON API's refusals, the listen address and access.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velko/Serve.hpp"

namespace velko::serve {
namespace {

// Only pid, cpu, memory and powerW vary. The name follows from the pid (7 gives "p7"), and the uid
// is the same for each sample, so tests can't tell processes apart by user.
ProcessSample process(int32_t pid, double cpu, uint64_t memory, double powerW = 0) {
    ProcessSample p;
    p.pid = pid;
    p.name = "p" + std::to_string(pid);
    p.cpu = cpu;
    p.memory = memory;
    p.powerW = powerW;
    p.uid = 501;
    return p;
}

// The group holds exactly one process, so whatever is summed over the app equals the cpu and
// memory passed in here.
AppGroup app(const std::string& id, const std::string& name, double cpu, uint64_t memory = 0) {
    AppGroup g;
    g.id = id;
    g.name = name;
    // The pid is the length of the id, which keeps it repeatable but not unique: "a" and "b" both
    // get pid 1. Tests must tell apps apart by id or name.
    g.processes = {process(static_cast<int32_t>(id.size()), cpu, memory)};
    return g;
}

// The samples of an exposition, by metric name with labels, and the families declared.
struct Parsed {
    std::map<std::string, std::string> samples;  // "name{labels}" -> value text
    std::map<std::string, std::string> types;    // family -> type
    std::vector<std::string> problems;           // lines that break the format's rules
};

// Reads the text line by line and remembers the family of the last TYPE line, since the samples
// below it must belong to that family. Broken rules are collected in problems rather than failing
// at once, so a test can show them all together.
Parsed parse(const std::string& text, bool openMetrics) {
    Parsed p;
    std::istringstream in(text);
    std::string line, family, lastHelp;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // Seven is the length of "# HELP ", so the name runs from there to the next space.
            // TYPE lines are cut in the same way.
            lastHelp = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            // lastHelp still holds the name from the nearest HELP line above, so a family without
            // its own HELP, or with the two lines in the wrong order, shows up as a mismatch.
            if (family != lastHelp) p.problems.push_back("TYPE without its HELP: " + line);
            if (p.types.count(family)) p.problems.push_back("family declared twice: " + family);
            p.types[family] = line.substr(line.rfind(' ') + 1);
        } else if (line == "# EOF") {
            if (!openMetrics) p.problems.push_back("EOF in the text format");
        } else if (!line.empty()) {
            // The value starts after the last space, not the first, because label values may
            // contain spaces, as in app="Bad name". The labels stay in the key, so two samples
            // clash only when name and labels both match.
            const std::string key = line.substr(0, line.rfind(' '));
            const std::string name = key.substr(0, key.find('{'));
            // For an OpenMetrics counter the family is declared without the suffix while its
            // samples carry it: family velko_x must have samples named velko_x_total. In the text
            // format both names are the same.
            const std::string expected =
                openMetrics && p.types[family] == "counter" ? family + "_total" : family;
            if (name != expected) p.problems.push_back("sample outside its family: " + line);
            if (p.samples.count(key)) p.problems.push_back("duplicate series: " + key);
            p.samples[key] = line.substr(line.rfind(' ') + 1);
        }
    }
    // The last six characters are compared, newline included, so anything written after the end
    // marker is reported too.
    if (openMetrics && text.substr(text.size() - 6) != "# EOF\n")
        p.problems.push_back("no # EOF at the end");
    return p;
}

// The values are picked to trip some problem kinds and leave others alone: pressure level 4, a 101
// degree sensor, 70% battery health, and Alpha at 150% CPU with 9 GB. Total CPU stays at 50%,
// below the busy mark. Changing a number here changes what several exposition tests expect.
State busyMachine() {
    State st;
    Snapshot& s = st.snapshot;
    s.date = 1000;
    s.cpu.total = 50;
    s.cpu.user = 30;
    s.cpu.system = 20;
    s.memory.total = 16'000'000'000;
    s.memory.used = 15'500'000'000;
    s.memory.pressureLevel = 4;
    s.battery.present = true;
    s.battery.percent = 40;
    s.battery.health = 70;
    s.battery.timeRemaining = 90;
    // The first name carries quotes and a newline on purpose, as raw material for the label
    // escaping test. The byte \xff in the second app's name below does the same for invalid UTF-8.
    s.sensors.sensors = {{"TC0P", "CPU \"die\"\n", "CPU", 101}, {"TB0T", "Battery", "Battery", 35}};
    s.sensors.hottest = 101;
    s.sensors.hottestName = "CPU die";
    s.sensors.fans = {{0, "Left", 2000, 1200, 6000, 2000, false}};
    s.apps = {app("exe:/a", "Alpha", 150, 9'000'000'000), app("exe:/b", "Bad\xff name", 10)};
    // The ledger is replaced before anything is added, as the assignment would discard earlier
    // totals. Its limit of two fits both apps. Two seconds at 150% give Alpha 3 CPU seconds.
    st.ledger = AppLedger(2);
    st.ledger.add(s, 2);
    st.samples = 3;
    return st;
}

// Runs the same state through both formats, as they differ in counter names and in the end marker.
// The exact values check the unit conversions: age is 1002.5 - 1000 = 2.5 s, and 50% becomes the
// ratio 0.5.
TEST(ServeExposition, EverySampleBelongsToAFamilyWithHelpAndType) {
    const State st = busyMachine();
    for (bool om : {false, true}) {
        ExpositionOptions o;
        o.openMetrics = om;
        o.now = 1002.5;
        const Parsed p = parse(exposition(st, o), om);
        EXPECT_THAT(p.problems, ::testing::IsEmpty()) << (om ? "OpenMetrics" : "text 0.0.4");
        for (const auto& [family, type] : p.types) {
            EXPECT_THAT(type, ::testing::AnyOf("gauge", "counter")) << family;
            // Counters end in _total in the text format and drop it as an OpenMetrics family.
            if (type == "counter") {
                EXPECT_EQ(family.ends_with("_total"), !om) << family;
            }
        }
        EXPECT_EQ(p.samples.at("velko_sample_age_seconds"), "2.5");
        EXPECT_EQ(p.samples.at("velko_cpu_usage_ratio"), "0.5");
        // The snapshot holds 90 minutes and the metric is in seconds: 90 * 60 = 5400.
        EXPECT_EQ(p.samples.at("velko_battery_time_remaining_seconds"), "5400");
        // Large byte counts must be written with all their digits, not rounded or in exponent
        // form.
        EXPECT_EQ(p.samples.at("velko_memory_total_bytes"), "16000000000");
    }
}

TEST(ServeExposition, LabelValuesAreEscapedAndValidUtf8) {
    const std::string text = exposition(busyMachine(), {});
    // In this raw string \n is a backslash and the letter n, which is how a newline must appear
    // inside a label. A real line break would split the sample in two.
    EXPECT_THAT(text, ::testing::HasSubstr(R"(name="CPU \"die\"\n")"));
    // EF BF BD is U+FFFD in UTF-8, the replacement for the single invalid byte in the app's name.
    EXPECT_THAT(text, ::testing::HasSubstr("app=\"Bad\xEF\xBF\xBD name\""));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\xff")));
}

// Each known kind must have a series even when its problem is absent, so a missing one makes at()
// throw and fails the test. A value other than 0 or 1 fails as well.
TEST(ServeExposition, ProblemsAreOneSeriesPerKindWithTheTrueOnesAtOne) {
    const Parsed p = parse(exposition(busyMachine(), {}), false);
    std::set<std::string> on;
    for (const auto& kind : problemKinds()) {
        const auto& v = p.samples.at("velko_problem{kind=\"" + kind + "\"}");
        if (v == "1") {
            on.insert(kind);
        } else {
            EXPECT_EQ(v, "0") << kind;
        }
    }
    // Pressure level 4 yields memory_critical alone, without memory_pressure beside it. The two
    // app kinds come from Alpha: 150% CPU and 9 GB.
    EXPECT_EQ(on, (std::set<std::string>{"memory_critical", "hot", "battery_worn", "app_cpu",
                                         "app_memory"}));
}

// The kind is worked out from the sentence's wording, so rewording a sentence can move it to
// another kind and thereby to another label value. Wording that fits no rule falls back to
// "other".
TEST(ServeExposition, ProblemKindsOfSentences) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Memory is critically low (97% used, swap 2.1 GB).", "memory_critical"},
        {"Memory pressure is elevated; swap is 0 B.", "memory_pressure"},
        {"CPU is busy at 92%.", "cpu_busy"},
        {"The Mac is running hot (101°C at CPU Die).", "hot"},
        {"Startup disk is almost full (30.0 GB free).", "disk_almost_full"},
        {"Battery health is 80% with 812 cycles.", "battery_worn"},
        {"Xcode is using 150% CPU.", "app_cpu"},
        {"Chrome is using 5.0 GB of memory.", "app_memory"},
        // An app's name can read like a machine sentence; the app rules win.
        {"CPU is busy at 99% is using 120% CPU.", "app_cpu"},
        {"Startup disk is almost full is using 5.0 GB of memory.", "app_memory"},
        {"Something new.", "other"},
    };
    for (const auto& [sentence, kind] : cases) EXPECT_EQ(problemKind(sentence), kind) << sentence;
}

// The first header offers OpenMetrics without a q value, which in HTTP means 1, ahead of
// text/plain at 0.5. A wildcard or an empty header gets the text format, and q=0 means the client
// does not accept the type.
TEST(ServeExposition, AcceptHeaderChoosesOpenMetrics) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"application/openmetrics-text;version=1.0.0,application/"
         "openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         true},
        {"text/plain;version=0.0.4", false},
        {"", false},
        {"*/*", false},
        {"application/openmetrics-text; q=0", false},
    };
    for (const auto& [accept, om] : cases) EXPECT_EQ(wantsOpenMetrics(accept), om) << accept;
}

// With one shown place, each tick's increase of the hidden app goes into "other" and stays there.
// Places are decided after the tick is added: on the third tick Beta goes from 0.2 to 4.2 and
// passes Alpha's 2.0, so Beta's 4 seconds do not reach "other".
TEST(ServeAppLedger, TopNPlusOtherStaysMonotonicWhileAppsChangePlaces) {
    AppLedger ledger(1);
    Snapshot s;
    s.date = 0;
    // Alpha leads, then Beta overtakes it; "other" must never go down.
    const std::vector<std::pair<double, double>> ticks{
        {100, 10}, {100, 10}, {0, 400}, {0, 400}, {50, 0}};
    double lastOther = 0;
    for (const auto& [a, b] : ticks) {
        s.date += 1;
        s.apps = {app("a", "Alpha", a), app("b", "Beta", b)};
        ledger.add(s, 1);
        ASSERT_EQ(ledger.shown(AppCounter::cpuSeconds).size(), 1u);
        EXPECT_GE(ledger.other(AppCounter::cpuSeconds), lastOther);
        lastOther = ledger.other(AppCounter::cpuSeconds);
    }
    // One second per tick at 100, 100, 0, 0 and 50% gives 1 + 1 + 0.5 = 2.5. Beta gets 0.1 + 0.1 +
    // 4 + 4 = 8.2.
    EXPECT_DOUBLE_EQ(ledger.apps().at("a").cpuSeconds, 2.5);
    EXPECT_DOUBLE_EQ(ledger.apps().at("b").cpuSeconds, 8.2);
    EXPECT_EQ(ledger.shown(AppCounter::cpuSeconds).front(), "b");
    // Beta's first two ticks went to "other" while Alpha was shown, then Alpha's last one.
    EXPECT_DOUBLE_EQ(ledger.other(AppCounter::cpuSeconds), 0.1 + 0.1 + 0.5);
}

// Alpha was last seen at 0 and the second add is at 601, one second past the limit of 600.
// Forgetting happens inside add itself. The limit of 20 shown apps leaves room for both, so
// crowding can't be what removes Alpha.
TEST(ServeAppLedger, AppsGoneLongerThanTheLimitAreForgotten) {
    AppLedger ledger(20);
    Snapshot s;
    s.date = 0;
    s.apps = {app("a", "Alpha", 10)};
    ledger.add(s, 1, 600);
    s.date = 601;
    s.apps = {app("b", "Beta", 10)};
    ledger.add(s, 1, 600);
    EXPECT_EQ(ledger.apps().count("a"), 0u);
    EXPECT_EQ(ledger.apps().count("b"), 1u);
}

// Memory is a current value, so it comes from the snapshot although nothing was ever added to the
// ledger. B with 300 and C with 200 take the two places, and A and D become 100 + 50 = 150 under
// "other".
TEST(ServeExposition, AppMemoryShowsTopNAndTheRestAsOther) {
    State st;
    st.ledger = AppLedger(2);
    st.snapshot.apps = {app("a", "A", 0, 100), app("b", "B", 0, 300), app("c", "C", 0, 200),
                        app("d", "D", 0, 50)};
    const Parsed p = parse(exposition(st, {}), false);
    EXPECT_EQ(p.samples.at("velko_app_memory_bytes{app=\"B\",key=\"b\"}"), "300");
    EXPECT_EQ(p.samples.at("velko_app_memory_bytes{app=\"C\",key=\"c\"}"), "200");
    EXPECT_EQ(p.samples.at("velko_app_memory_bytes{app=\"other\",key=\"other\"}"), "150");
    EXPECT_EQ(p.samples.count("velko_app_memory_bytes{app=\"A\",key=\"a\"}"), 0u);
}

// The answers are computed while the table is built. historySeries gets no store in any case, yet
// a bad column or range gives 400: the parameters are checked first, and 503 appears only once
// they are valid. Parameters are a list of pairs, so the same name can be given twice.
TEST(ServeApi, RefusalsSayWhy) {
    State st;
    st.snapshot.apps = {app("a", "Alpha", 10)};
    struct Case {
        const char* what;
        Answer answer;
        int status;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"unknown metric", top(st, {{"metric", "Memory"}}), 400, "unknown metric \"Memory\""},
        {"negative limit", top(st, {{"limit", "-1"}}), 400, "the limit must be a whole number"},
        {"limit with junk", top(st, {{"limit", "5x"}}), 400, "the limit must be a whole number"},
        {"metric twice", top(st, {{"metric", "cpu"}, {"metric", "gpu"}}), 400, "more than once"},
        {"no filter", find(st, {}), 400, "the filter is missing"},
        {"comparison without number", find(st, {{"q", "cpu>abc"}}), 400, "not a number"},
        {"comparison with nothing", find(st, {{"q", "chrome mem>"}}), 400, "with nothing"},
        {"not UTF-8", find(st, {{"q", "caf\xe9"}}), 400, "not UTF-8"},
        {"control character", find(st, {{"q", "a\nb"}}), 400, "control character"},
        {"no column", historySeries(nullptr, {}, 0), 400, "the column is missing"},
        {"unknown column", historySeries(nullptr, {{"column", "cpu;drop"}}, 0), 400,
         "unknown column"},
        {"unknown range", historySeries(nullptr, {{"column", "cpu"}, {"range", "1 h x"}}, 0), 400,
         "unknown range"},
        {"no store", historySeries(nullptr, {{"column", "cpu"}}, 0), 503, "not open"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.what;
        // Parsing the body also proves that a refusal is valid JSON when the query itself held
        // broken UTF-8 or a control character.
        auto doc = nlohmann::json::parse(c.answer.body);
        EXPECT_THAT(doc.at("error").get<std::string>(), ::testing::HasSubstr(c.reason)) << c.what;
    }
}

// nullopt means no problem was found. The empty string passes as a filter, while find refuses a
// request that has no q at all. "memoryleak" begins like a metric but has no comparison, so it is
// plain text.
TEST(ServeApi, FiltersThatParseAreAccepted) {
    for (const char* q : {"", "chrome", "cpu>1.5", "mem>2gb", "net>500kb", "power>2w", "cpu>50%",
                          "/a b/", "port:3000", "memoryleak", "cpu=5 user:root"})
        EXPECT_EQ(filterProblem(q), std::nullopt) << q;
    State st;
    st.snapshot.apps = {app("a", "Alpha", 10), app("b", "Beta", 60)};
    // Each app has one process, so their CPU is 10 and 60 and just Beta is above 50.
    auto a = find(st, {{"q", "cpu>50"}});
    // An error answer has another JSON shape, so the test stops here rather than index into it.
    ASSERT_EQ(a.status, 200);
    auto rows = nlohmann::json::parse(a.body);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Beta");
}

// An IPv6 host needs brackets, since without them its last group can't be told from the port.
// Ports run from 1 to 65535 with nothing after the digits. The name localhost comes back as a
// numeric address, the whole 127 block counts as loopback, and the wildcard addresses do not.
TEST(ServeAccess, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool loopback;
    };
    const std::vector<Case> cases{
        {"127.0.0.1:7137", true, "127.0.0.1", 7137, true},
        {"127.1.2.3:80", true, "127.1.2.3", 80, true},
        {"localhost:9", true, "127.0.0.1", 9, true},
        {"[::1]:7137", true, "::1", 7137, true},
        {"0.0.0.0:7137", true, "0.0.0.0", 7137, false},
        {"[::]:7137", true, "::", 7137, false},
        {"192.0.2.1:7137", true, "192.0.2.1", 7137, false},
        {"::1:7137", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:0", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
        {"example.org:80", false, "", 0, false},
        {"[::1:80", false, "", 0, false},
    };
    for (const auto& c : cases) {
        std::string error;
        auto a = parseListen(c.text, error);
        // Must be fatal: the lines below dereference the result, which is only valid when it has a
        // value.
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->loopback, c.loopback) << c.text;
    }
}

// The scheme name may be in either case, but the token must match exactly: one character less, one
// more or a capital letter is refused. With Basic, the decoded password is compared and the token
// as user name does not count.
TEST(ServeAccess, TokensInAuthorizationHeaders) {
    const std::string token = "s3cret-token-0123456789";
    const std::vector<std::pair<std::string, bool>> cases{
        {"Bearer s3cret-token-0123456789", true},
        {"bearer s3cret-token-0123456789", true},
        {"Bearer s3cret-token-012345678", false},
        {"Bearer s3cret-token-01234567890", false},
        {"Bearer S3cret-token-0123456789", false},
        {"Bearer ", false},
        {"", false},
        {"Token s3cret-token-0123456789", false},
        // Basic with the token as password: "velko:s3cret-token-0123456789".
        {"Basic dmVsa286czNjcmV0LXRva2VuLTAxMjM0NTY3ODk=", true},
        // The token as user name and nothing as password.
        {"Basic czNjcmV0LXRva2VuLTAxMjM0NTY3ODk6", false},
        {"Basic !!!", false},
    };
    for (const auto& [header, ok] : cases) EXPECT_EQ(authorized(header, token), ok) << header;
    // Two empty strings are equal yet do not match as secrets, so an empty token can't be met by
    // sending nothing.
    EXPECT_FALSE(sameSecret("", ""));
}

// Two connections are allowed per address and three in all. The refused third "a" must not take a
// place, or "b" would already find the total at three. After the release the count goes from three
// to two, and "c" brings it back to three.
TEST(ServeAccess, ConnectionLimiterCountsPerAddressAndInAll) {
    ConnectionLimiter limiter(2, 3);
    EXPECT_TRUE(limiter.acquire("a"));
    EXPECT_TRUE(limiter.acquire("a"));
    EXPECT_FALSE(limiter.acquire("a"));
    EXPECT_TRUE(limiter.acquire("b"));
    EXPECT_FALSE(limiter.acquire("c"));  // three open in all
    limiter.release("a");
    EXPECT_TRUE(limiter.acquire("c"));
    limiter.release("x");  // never acquired: changes nothing
    EXPECT_EQ(limiter.open(), 3u);
}

}  // namespace
}  // namespace velko::serve
