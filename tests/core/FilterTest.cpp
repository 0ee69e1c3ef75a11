/*
 * Follows a filter query from typed text to a match. The text is split into tokens, each token
 * becomes one typed term, and the terms are matched against a single process or a whole app group,
 * where every term must hold. Parsing is tested with plain tables of cases; matching uses a
 * fixture that pins the clock at kNow, because is:new depends on a process's age. The closing test
 * covers which terms make a query ask for rates or for ports.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "velko/Filter.hpp"

namespace velko {
namespace {

using Kind = FilterQuery::Term::Kind;

// Start times in the samples are written as offsets from this value, which keeps the age limits
// exact.
constexpr Instant kNow = 1'700'000'000;

// Builds a process that special terms pass over by default: it started 3600 before kNow, so is:new
// fails, and its user is ann, not root. Tests change just the field they are about.
ProcessSample sample(int32_t pid, std::string name, std::string path = "") {
    ProcessSample p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = 501;
    p.user = "ann";
    p.name = std::move(name);
    p.path = std::move(path);
    p.startTime = kNow - 3600;
    p.responsiblePid = pid;
    return p;
}

class FilterTest : public ::testing::Test {
protected:
    // Declared before fake, whose callback reads it; members are initialised in declaration order.
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(kNow);
    platform::ScopedSystem fake{[this](platform::System& s) { s.clock = clock; }};
};

// A slash opens a span and the next one closes it, wherever they stand in a token, and spaces
// inside a span do not split. In "x/y z/w v" the span is "/y z/", so the tokens are "x/y z/w" and
// "v". A span left open runs to the end of the text.
TEST(FilterTokenize, SplitsAtSpacesOnlyAndKeepsSlashedSpans) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"    ", {}},
        {"a b", {"a", "b"}},
        {"  a   b  ", {"a", "b"}},
        {"/a b/", {"/a b/"}},
        {"/a b/ c", {"/a b/", "c"}},
        {"x/y z/w v", {"x/y z/w", "v"}},
        {"/open ended", {"/open ended"}},
        {"a\tb", {"a\tb"}},  // a tab is an ordinary character
        {"/a/ /b c/", {"/a/", "/b c/"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilterQuery::tokenize(c.text), c.tokens) << '"' << c.text << '"';
}

TEST(FilterParseValue, SuffixesAreDecimalAndTriedInOrder) {
    // The order of suffixes matters because "2gb" also ends in "b": taking "b" first would leave
    // "2g", which is no number. After one suffix is removed the rest must be a number in full, so
    // "5kbx", "1.5.2" and "5 " all give 0.
    const std::pair<const char*, double> cases[] = {
        {"2gb", 2e9}, {"500kb", 5e5}, {"1.5tb", 1.5e12}, {"3mb", 3e6}, {"2w", 2}, {"50%", 50},
        {"10b", 10},  {"1.5", 1.5},   {"1e3", 1000},     {"-5", -5},   {"+7", 7}, {"abc", 0},
        {"gb", 0},    {"", 0},        {"5kbx", 0},       {"1.5.2", 0}, {"5 ", 0}, {"0.5kb", 500},
    };
    for (auto [text, value] : cases) EXPECT_DOUBLE_EQ(FilterQuery::parseValue(text), value) << text;
}

TEST(FilterClassify, EveryTokenForm) {
    // The defaults state what a term must leave unset: a compare term fills op and value, a pid or
    // port term fills number, and the untouched fields are checked too.
    struct Case {
        const char* token;
        Kind kind;
        std::string text = "";
        std::string op = "";
        double value = 0;
        int64_t number = 0;
    };
    // A token that fails its special form usually falls back to text, whole and in lower case, as
    // with "is:old" and "cpu>". Two forms are looser: "user:" stays a user term with an empty
    // name, and a comparison with an unreadable value stays a comparison with 0.
    const Case cases[] = {
        {"Chrome", Kind::text, "chrome"},
        {"/^com\\.apple/", Kind::regex, "^com\\.apple"},
        {"/[/", Kind::text, "/[/"},  // does not compile: kept as text, slashes and all
        {"//", Kind::text, "//"},    // too short to be a pattern
        {"/a/", Kind::regex, "a"},
        {"/A b/", Kind::regex, "A b"},  // pattern kept as typed
        {"IS:Suspended", Kind::suspended},
        {"is:new", Kind::isNew},
        {"is:old", Kind::text, "is:old"},
        {"user:Root", Kind::user, "root"},
        {"user:", Kind::user, ""},
        {"pid:123", Kind::pid, "", "", 0, 123},
        {"PID:2147483647", Kind::pid, "", "", 0, 2147483647},
        {"pid:2147483648", Kind::text, "pid:2147483648"},  // does not fit 32 bits
        {"pid:abc", Kind::text, "pid:abc"},
        {"pid:", Kind::text, "pid:"},
        {"pid:12x", Kind::text, "pid:12x"},
        {"port:8080", Kind::port, "", "", 0, 8080},
        {"port:http", Kind::text, "port:http"},
        {"CPU>=1.5", Kind::compare, "cpu", ">=", 1.5},
        {"mem>2gb", Kind::compare, "mem", ">", 2e9},
        {"memory<=1tb", Kind::compare, "memory", "<=", 1e12},
        {"net>500kb", Kind::compare, "net", ">", 500000},
        {"power>2w", Kind::compare, "power", ">", 2},
        {"cpu>50%", Kind::compare, "cpu", ">", 50},
        {"disk=3MB", Kind::compare, "disk", "=", 3e6},
        {"gpu<5", Kind::compare, "gpu", "<", 5},
        {"cpu>abc", Kind::compare, "cpu", ">", 0},  // unreadable value is 0
        {"cpu=>5", Kind::compare, "cpu", "=", 0},   // first operator wins, rest unreadable
        {"cpu>", Kind::text, "cpu>"},
        {"cpux>5", Kind::text, "cpux>5"},
        {"xcpu>5", Kind::text, "xcpu>5"},
        {"8080", Kind::text, "8080"},
        {"ÉCOLE", Kind::text, "école"},
    };
    for (const auto& c : cases) {
        FilterQuery q(c.token);
        // Has to stop the test on failure, since terms[0] is read next.
        ASSERT_EQ(q.terms.size(), 1u) << c.token;
        const auto& t = q.terms[0];
        EXPECT_EQ(t.kind, c.kind) << c.token;
        EXPECT_EQ(t.text, c.text) << c.token;
        EXPECT_EQ(t.op, c.op) << c.token;
        EXPECT_DOUBLE_EQ(t.value, c.value) << c.token;
        EXPECT_EQ(t.number, c.number) << c.token;
        // The compiled pattern exists for regex terms alone; "/[/", which fell back to text, must
        // hold a null pointer.
        EXPECT_EQ(t.regex != nullptr, c.kind == Kind::regex) << c.token;
    }
}

TEST(FilterUnreadable, NamesEachTermThatCannotBeReadAsMeant) {
    struct Case {
        const char* query;
        std::vector<std::string> problems;
    };
    // Signs and exponents are readable, also before a suffix, as in 1e3kb. Problems come in query
    // order. Each message quotes the term as typed but the value in lower case, so "MEM>2XB" is
    // reported with "2xb".
    const std::vector<Case> cases = {
        {"chrome cpu>5 mem>2gb /ch.*e/ pid:42 port:3000 user:root is:new", {}},
        {"cpu>-1.5 net<1e3kb gpu=+2", {}},
        {"cpu>abc",
         {"\u201ccpu>abc\u201d: \u201cabc\u201d is not a number (with tb, gb, mb, kb, w, % or b "
          "after it)"}},
        {"MEM>2XB",
         {"\u201cMEM>2XB\u201d: \u201c2xb\u201d is not a number (with tb, gb, mb, kb, w, % or b "
          "after it)"}},
        {"cpu=>5",
         {"\u201ccpu=>5\u201d: \u201c>5\u201d is not a number (with tb, gb, mb, kb, w, % or b "
          "after it)"}},
        {"/[/", {"\u201c/[/\u201d: not a valid regular expression"}},
        {"chrome /(a/ pid:x port:80x",
         {"\u201c/(a/\u201d: not a valid regular expression",
          "\u201cpid:x\u201d: a process id is a whole number",
          "\u201cport:80x\u201d: a port is a whole number"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(FilterQuery::unreadableTerms(c.query), c.problems);
    }
    // The terms themselves still match as the language defines.
    const FilterQuery q("/[/");
    ASSERT_EQ(q.terms.size(), 1u);
    // Reporting a problem does not remove the term from the query.
    EXPECT_EQ(q.terms[0].kind, Kind::text);
}

TEST(FilterClassify, TermsKeepTheirOrder) {
    // The space inside /a b/ does not split, so this makes four terms and not five.
    FilterQuery q("chrome cpu>10 /a b/ user:root");
    ASSERT_EQ(q.terms.size(), 4u);
    EXPECT_EQ(q.terms[0].kind, Kind::text);
    EXPECT_EQ(q.terms[1].kind, Kind::compare);
    EXPECT_EQ(q.terms[2].kind, Kind::regex);
    EXPECT_EQ(q.terms[3].kind, Kind::user);
    EXPECT_FALSE(q.isEmpty());
    EXPECT_TRUE(FilterQuery("   ").isEmpty());
    EXPECT_TRUE(FilterQuery("").isEmpty());
}

TEST_F(FilterTest, ProcessMatching) {
    struct Case {
        const char* query;
        std::function<void(ProcessSample&)> edit;
        const char* appName;
        // Ports by the pid that listens on them; the sample tested has pid 4242.
        PortsMap ports;
        bool expected;
    };
    auto none = [](ProcessSample&) {};
    // Captures v by value, because the returned lambda outlives this call and a reference would
    // dangle.
    auto cpu = [](double v) { return [v](ProcessSample& p) { p.cpu = v; }; };
    // Plain text may match the app name, process name or path, while a pattern runs over these
    // three joined by spaces, here "Google Chrome Helper /opt/chrome/bin/chrome". Equality accepts
    // a difference strictly below 0.5: for cpu=50, 49.6 and 50.4 match, but 49.5 and 50.5 do not,
    // so it is not plain rounding. A bare number is also tried as a pid and a port, except 0.
    const std::vector<Case> cases = {
        {"", none, "Anything", {}, true},
        {"   ", none, "Anything", {}, true},
        {"chrome cpu>10", cpu(5), "Google Chrome", {}, false},
        {"chrome cpu>10", cpu(15), "Google Chrome", {}, true},
        {"CHROME", none, "Google Chrome", {}, true},
        {"helper", none, "Google Chrome", {}, true},   // by process name
        {"bin/chr", none, "Google Chrome", {}, true},  // by path
        {"firefox", none, "Google Chrome", {}, false},
        {"cpu=50", cpu(49.6), "App", {}, true},
        {"cpu=50", cpu(50.4), "App", {}, true},
        {"cpu=50", cpu(50.5), "App", {}, false},
        {"cpu=50", cpu(49.5), "App", {}, false},
        {"cpu>=50", cpu(50), "App", {}, true},
        {"cpu>50", cpu(50), "App", {}, false},
        {"cpu<=50", cpu(50), "App", {}, true},
        {"cpu<50", cpu(50), "App", {}, false},
        {"mem>2gb", [](ProcessSample& p) { p.memory = 2'000'000'001; }, "App", {}, true},
        {"memory>2gb", [](ProcessSample& p) { p.memory = 2'000'000'000; }, "App", {}, false},
        {"disk>1kb",
         [](ProcessSample& p) {
             // Reads and writes are summed: 600 + 500 = 1100 exceeds 1kb, which is 1000, whereas
             // the 600 of the next disk case does not.
             p.diskReadBps = 600;
             p.diskWriteBps = 500;
         },
         "App",
         {},
         true},
        {"disk>1kb", [](ProcessSample& p) { p.diskReadBps = 600; }, "App", {}, false},
        {"net>1kb",
         [](ProcessSample& p) {
             // Traffic in both directions is summed in the same way; neither 600 nor 500 alone
             // would pass 1000.
             p.netInBps = 600;
             p.netOutBps = 500;
         },
         "App",
         {},
         true},
        {"power>2w", [](ProcessSample& p) { p.powerW = 2.5; }, "App", {}, true},
        {"gpu>10", [](ProcessSample& p) { p.gpu = 10; }, "App", {}, false},
        {"/^com\\.apple/", none, "com.apple.WebKit", {}, true},
        {"/^com\\.apple/", none, "COM.APPLE.WebKit", {}, true},  // case-insensitive
        {"/^com\\.apple/", none, "Google Chrome", {}, false},
        {"/chrome helper/", none, "Google Chrome", {}, true},  // spans app name and process name
        {"/helper \\/opt/", none, "Google Chrome", {}, true},  // spans process name and path
        {"/[/", [](ProcessSample& p) { p.path = "/tmp/[/x"; }, "App", {}, true},
        {"/[/", none, "App [", {}, false},
        {"user:Root", [](ProcessSample& p) { p.user = "root"; }, "App", {}, true},
        {"user:root", [](ProcessSample& p) { p.user = "ROOT"; }, "App", {}, true},
        {"user:root", [](ProcessSample& p) { p.user = "rooty"; }, "App", {}, false},
        {"8080", none, "App", {{4242, {22, 8080}}}, true},                  // listening port
        {"8080", [](ProcessSample& p) { p.pid = 8080; }, "App", {}, true},  // pid
        {"8080", none, "App", {{1, {8080}}}, false},  // another process's port
        {"0", [](ProcessSample& p) { p.pid = 0; }, "App", {{0, {0}}}, false},
        {"pid:4242", none, "App", {}, true},
        {"pid:4243", none, "App", {}, false},
        {"port:8080", none, "App", {{4242, {8080}}}, true},
        {"port:4242", none, "App", {}, false},  // a port term never matches the pid
        {"is:suspended", [](ProcessSample& p) { p.suspended = true; }, "App", {}, true},
        {"is:suspended", none, "App", {}, false},
        {"is:new", [](ProcessSample& p) { p.startTime = kNow - 59.9; }, "App", {}, true},
        {"is:new", [](ProcessSample& p) { p.startTime = kNow - 60; }, "App", {}, false},
        {"école", [](ProcessSample& p) { p.name = "ÉCOLE"; }, "App", {}, true},
        {"chrome firefox", none, "Google Chrome", {}, false},  // every term must match
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one case's edit cannot leak into the next.
        ProcessSample p = sample(4242, "Helper", "/opt/chrome/bin/chrome");
        c.edit(p);
        EXPECT_EQ(FilterQuery(c.query).matches(p, c.appName, c.ports), c.expected)
            << c.query << " / " << c.appName << " / " << p.name;
    }
}

TEST_F(FilterTest, AppMatching) {
    auto at = [](int32_t pid, double cpu) {
        ProcessSample p = sample(pid, "worker");
        p.cpu = cpu;
        return p;
    };
    // Three members at 20 total 60, above the limit of 50 that no single member reaches.
    AppGroup three{
        .id = "a", .name = "Google Chrome", .processes = {at(1, 20), at(2, 20), at(3, 20)}};
    AppGroup one{.id = "b", .name = "Google Chrome", .processes = {at(1, 20)}};
    AppGroup empty{.id = "c", .name = "Nothing", .processes = {}};

    EXPECT_TRUE(FilterQuery("cpu>50").matches(three));  // totals, not members
    EXPECT_FALSE(FilterQuery("cpu>50").matches(one));
    EXPECT_TRUE(FilterQuery("cpu=60").matches(three));
    EXPECT_TRUE(FilterQuery("chrome").matches(three));  // through the group's name

    EXPECT_TRUE(FilterQuery("").matches(empty));
    // A group without processes matches the empty query and nothing else tried here: cpu<5 fails
    // although a total of 0 would be below 5, and "nothing" fails although it is the group's own
    // name.
    EXPECT_FALSE(FilterQuery("cpu<5").matches(empty));
    EXPECT_FALSE(FilterQuery("nothing").matches(empty));
    EXPECT_FALSE(FilterQuery("is:suspended").matches(empty));

    // Works on a copy, because three must stay unsuspended and old for the negative checks below.
    AppGroup mixed = three;
    // One suspended member is enough for the whole group.
    mixed.processes[1].suspended = true;
    EXPECT_TRUE(FilterQuery("is:suspended").matches(mixed));
    EXPECT_FALSE(FilterQuery("is:suspended").matches(three));
    // An age of 10 is under the limit of 60, and again a single new member suffices.
    mixed.processes[2].startTime = kNow - 10;
    EXPECT_TRUE(FilterQuery("is:new").matches(mixed));
    EXPECT_FALSE(FilterQuery("is:new").matches(three));

    // Each term may be met by a different member.
    AppGroup users = three;
    users.processes[0].user = "root";
    EXPECT_TRUE(FilterQuery("user:root user:ann").matches(users));
    // The same query fails on one process, which cannot belong to both users.
    EXPECT_FALSE(FilterQuery("user:root user:ann").matches(users.processes[0], users.name));

    AppGroup io = three;
    // The read of one member and the write of another add up: 700 + 400 = 1100, more than 1000.
    io.processes[0].diskReadBps = 700;
    io.processes[2].diskWriteBps = 400;
    io.processes[1].memory = 3'000'000'000;
    EXPECT_TRUE(FilterQuery("disk>1kb").matches(io));
    EXPECT_TRUE(FilterQuery("mem>2.5gb").matches(io));
    // The group's memory totals exactly 3gb, and ">" is strict.
    EXPECT_FALSE(FilterQuery("mem>3gb").matches(io));

    // Pid 2 is a member of three but not of one, so the port counts for the first group only.
    PortsMap ports{{2, {5432}}};
    EXPECT_TRUE(FilterQuery("port:5432").matches(three, ports));
    EXPECT_TRUE(FilterQuery("5432").matches(three, ports));
    EXPECT_FALSE(FilterQuery("port:5432").matches(one, ports));
}

TEST_F(FilterTest, RunawayPatternGivesNoMatchAndTheQueryStaysUsable) {
    // Nested repetition over a long run of "a" with no "b" after it makes a backtracking matcher
    // try a number of splits that grows exponentially with the length.
    FilterQuery q("/(a+)+b/");
    // Without this check a pattern that fell back to text would fail to match for the wrong reason
    // and the test would still pass.
    ASSERT_EQ(q.terms[0].kind, Kind::regex);
    ProcessSample runaway = sample(1, std::string(40, 'a'));
    EXPECT_FALSE(q.matches(runaway, "x"));  // gives up on time instead of backtracking for ages
    // Uses the same query object again, so giving up once must leave nothing behind that spoils
    // later matches.
    EXPECT_TRUE(q.matches(sample(2, "aaab"), "x"));
}

TEST_F(FilterTest, CopiesShareTheCompiledPattern) {
    FilterQuery q("/hel+o/");
    FilterQuery copy = q;
    // Compares pointers, not patterns: the copy must refer to the same compiled object instead of
    // compiling its own.
    EXPECT_EQ(copy.terms[0].regex, q.terms[0].regex);
    EXPECT_TRUE(copy.matches(sample(1, "HELLO"), "x"));
    EXPECT_FALSE(copy.matches(sample(1, "help"), "x"));
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// Which queries need a second sample (rates) or a scan of every descriptor (ports).
TEST(FilterNeeds, RatesAndPortsOnlyWhenATermLooksAtThem) {
    struct Case {
        const char* query;
        bool rates;
        bool ports;
    };
    // A bare number needs ports because it may name one, while /8080/ is a pattern and looks only
    // at names and paths. Memory, user and pid can be read from a single sample, so they need
    // neither. One demanding term is enough to set a flag for the whole query, and the last case
    // sets both.
    const Case cases[] = {
        {"python", false, false},
        {"mem>2gb", false, false},
        {"memory<1mb user:root", false, false},
        {"cpu>50", true, false},
        {"gpu>1", true, false},
        {"power>=2w", true, false},
        {"disk>1mb net>1kb", true, false},
        {"port:8080", false, true},
        {"8080", false, true},
        {"/8080/", false, false},
        {"pid:42", false, false},
        {"python cpu>5 3000", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        FilterQuery q(c.query);
        EXPECT_EQ(q.needsRates(), c.rates);
        EXPECT_EQ(q.needsPorts(), c.ports);
    }
}

}  // namespace
}  // namespace velko
