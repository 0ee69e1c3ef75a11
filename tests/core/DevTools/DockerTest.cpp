/*
 * Checks how the output of the docker client becomes containers, disk use and container names, and
 * how failures of the client are reported. The parsing tests feed text straight to the static
 * parsers. The run tests replace the command runner with a fake that answers for exact argument
 * lists, then look at both the results and the recorded calls. One test uses the real machine and
 * adapts to what is installed. The last part covers the name lookup, where a question is asked,
 * settled and then read back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeCommands.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Docker.hpp"
#include "velko/Json.hpp"
#include "velko/Shell.hpp"

namespace velko {
namespace {

using fakes::CannedRun;
using fakes::FakeCommands;

// The fake answers by exact arguments, so these lists must match word for word what the code under
// test sends. The format makes the client print one JSON object per line.
const std::vector<std::string> psArgs{"ps", "-a", "--no-trunc", "--format", "{{json .}}"};
const std::vector<std::string> statsArgs{"stats", "--no-stream", "--format", "{{json .}}"};
const std::vector<std::string> dfArgs{"system", "df", "--format", "{{json .}}"};

std::string fixture(const std::string& name) {
    return fakes::cannedFile(VELKO_FIXTURES "/docker/" + name).output;
}

// Units with an "i" are powers of 1024, the others powers of 1000, and a bare number is bytes. So
// 1.2KiB is 1228.8, cut to 1228, while 1.2kB is 1200. Text that is no size, is negative or does
// not fit gives 0 and no error, so a caller cannot tell it from a real zero.
TEST(DockerSizeTest, UnitsAndNonSizes) {
    struct Case {
        const char* text;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"12.5MiB", 13107200},
        {"1.944GiB", 2087354105},  // 1.944 × 2^30, truncated
        {"12.5MiB ", 13107200},
        {" \t2TiB\t", 2199023255552},
        {"0B", 0},
        {"1.2kB", 1200},
        {"1.2KB", 1200},
        {"1.2KiB", 1228},
        {"3TB", 3000000000000},
        {"1.5GB", 1500000000},
        {"1.5 GB", 1500000000},
        {"7MB", 7000000},
        {"512", 512},
        {"512B", 512},
        {"", 0},
        {"N/A", 0},
        {"--", 0},
        {"GiB", 0},
        {"-5MB", 0},
        {"1e30TB", 0},  // beyond 64 bits
        {"infGB", 0},
        {"nan", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Docker::parseSize(c.text), c.bytes) << '"' << c.text << '"';
}

// The value ends at the next comma, and the key must be followed directly by "=". That is why the
// longer key project.config_files does not count as the project.
TEST(DockerLabelsTest, ComposeProject) {
    EXPECT_EQ(
        Docker::composeProject("com.docker.compose.project=web,com.docker.compose.service=db"),
        "web");
    EXPECT_EQ(Docker::composeProject("a=b,com.docker.compose.project=api"), "api");
    EXPECT_EQ(Docker::composeProject("com.docker.compose.project="), "");
    EXPECT_EQ(Docker::composeProject("com.docker.compose.project.config_files=x,maintainer=me"),
              "");
    EXPECT_EQ(Docker::composeProject(""), "");
}

TEST(DockerParseTest, JsonLinesKeepOnlyObjects) {
    // Eight lines go in and two objects come out. Blank lines, plain text, an array, a string and
    // the cut-off last line are skipped without stopping the reading, and a carriage return at the
    // end of a line does no harm.
    auto rows =
        Docker::jsonLines("{\"a\":1}\n\n  \nnot json\n[1,2]\n\"text\"\r\n{\"b\":2}\r\n{\"c\":");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("a").get<int>(), 1);
    EXPECT_EQ(rows[1].at("b").get<int>(), 2);
}

// The listing decides which containers exist and in what order; statistics are matched to them by
// name and only add numbers.
TEST(DockerParseTest, ContainersJoinListingWithStatistics) {
    auto list = Docker::parseContainers(fixture("ps.jsonl"), fixture("stats.jsonl"));
    ASSERT_EQ(list.size(), 3u);

    const Container& db = list[0];
    EXPECT_EQ(db.id, "3f2a9c1b7d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff");
    EXPECT_EQ(db.name, "web-db-1");
    EXPECT_EQ(db.image, "postgres:16");
    EXPECT_EQ(db.status, "Up 2 hours");
    EXPECT_EQ(db.state, "running");
    EXPECT_EQ(db.ports, "0.0.0.0:5432->5432/tcp, :::5432->5432/tcp");
    EXPECT_EQ(db.project, "web");
    // The later statistics row for the same name wins.
    EXPECT_DOUBLE_EQ(db.cpu, 0.45);
    EXPECT_DOUBLE_EQ(db.memoryPercent, 0.63);
    // The memory text holds use and limit as two sizes; these are the 12.5MiB and 1.944GiB of the
    // size table above.
    EXPECT_EQ(db.memory, 13107200u);
    EXPECT_EQ(db.memoryLimit, 2087354105u);

    const Container& edge = list[1];
    EXPECT_EQ(edge.name, "edge");
    EXPECT_EQ(edge.project, "");
    EXPECT_EQ(edge.cpu, 0);  // "--"
    EXPECT_EQ(edge.memoryPercent, 0);
    EXPECT_EQ(edge.memory, 0u);  // 0B / 0B
    EXPECT_EQ(edge.memoryLimit, 0u);

    // A stopped container without "ID" and without statistics.
    const Container& stopped = list[2];
    // The name takes the place of the missing id, so the record can still be told apart from
    // others.
    EXPECT_EQ(stopped.id, "happy_turing");
    EXPECT_EQ(stopped.state, "exited");
    EXPECT_EQ(stopped.cpu, 0);
    EXPECT_EQ(stopped.memory, 0u);
    EXPECT_EQ(stopped.memoryLimit, 0u);
    EXPECT_EQ(stopped.memoryPercent, 0);
}

// A wrong type counts as missing: the number 7 as an image gives an empty text. An empty object
// still yields a container with default values, while a load without a percent sign is read as it
// stands, and 64MiB is 64 × 1048576 bytes.
TEST(DockerParseTest, MissingFieldsTakeDefaults) {
    auto list =
        Docker::parseContainers("{\"ID\":\"abc\",\"Names\":\"one\",\"Image\":7}\n{}\n",
                                "{\"Name\":\"one\",\"MemUsage\":\"64MiB\",\"CPUPerc\":\"12\"}\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].image, "");  // not a text
    EXPECT_EQ(list[0].memory, 67108864u);
    EXPECT_EQ(list[0].memoryLimit, 0u);  // no second piece
    EXPECT_DOUBLE_EQ(list[0].cpu, 12);
    EXPECT_EQ(list[1], Container{});
}

TEST(DockerParseTest, DiskUseCounts) {
    auto rows = Docker::parseDiskUse(fixture("df.jsonl"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (DockerDiskUse{"Images", 5, 2, "1.944GB", "1.2GB (61%)"}));
    EXPECT_EQ(rows[1], (DockerDiskUse{"Containers", 3, 2, "1.09kB", "0B (0%)"}));  // JSON numbers
    EXPECT_EQ(rows[2],
              (DockerDiskUse{"Local Volumes", 1, 0, "512MB", "512MB (100%)"}));  // "+1", "N/A"
    EXPECT_EQ(rows[3],
              (DockerDiskUse{"Build Cache", 0, 0, "33.7MB", "33.7MB"}));  // "1.5" is not whole

    // Counts may come as JSON integers or as text. A boolean, a dash, the fraction-typed 1.0 and a
    // number above 64 bits all become 0, whereas -9223372036854775808 just fits and is kept.
    auto odd = Docker::parseDiskUse(
        "{\"TotalCount\":-3,\"Active\":true}\n{\"TotalCount\":\"99999999999999999999\",\"Active\":"
        "\"-\"}\n"
        "{\"TotalCount\":\"-9223372036854775808\",\"Active\":1.0}\n");
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].total, -3);
    EXPECT_EQ(odd[0].active, 0);
    EXPECT_EQ(odd[1].total, 0);  // out of range
    EXPECT_EQ(odd[1].active, 0);
    EXPECT_EQ(odd[2].total, INT64_MIN);
    EXPECT_EQ(odd[2].active, 0);
    EXPECT_EQ(odd[0].type, "");
}

TEST(DockerJsonTest, RecordsRoundTripWithFieldNames) {
    // The library sorts object keys, so the expected text runs alphabetically and not in the order
    // of the fields given here.
    Container c{"id1", "web", "nginx", "Up", "running", "80/tcp", "proj", 1.5, 10, 20, 2.5};
    nlohmann::json j = c;
    EXPECT_EQ(
        j.dump(),
        R"({"cpu":1.5,"id":"id1","image":"nginx","memory":10,"memoryLimit":20,"memoryPercent":2.5,)"
        R"("name":"web","ports":"80/tcp","project":"proj","state":"running","status":"Up"})");
    EXPECT_EQ(json::decode<Container>(j), c);
    // Reading is strict: one missing field rejects the whole record instead of filling in a
    // default.
    j.erase("ports");
    EXPECT_FALSE(json::decode<Container>(j));

    DockerDiskUse d{"Images", 5, 2, "1GB", "0B"};
    EXPECT_EQ(json::decode<DockerDiskUse>(nlohmann::json(d)), d);
    // The two records differ in the active count alone, 2 against 3, so this fails if that field
    // is left out of the hash.
    EXPECT_NE(std::hash<DockerDiskUse>{}(d),
              std::hash<DockerDiskUse>{}(DockerDiskUse{"Images", 5, 3, "1GB", "0B"}));
}

// Fixture with a fake command runner. The system under test shares the same object, so answers
// added inside a test body still take effect, and the calls can be read back afterwards. As the
// lambda reads commands, that member has to come first.
class DockerRunTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    platform::ScopedSystem scoped{[this](platform::System& s) { s.commands = commands; }};
};

TEST_F(DockerRunTest, ContainersAndDiskUseRunTheClient) {
    commands->respond("docker", psArgs, fixture("ps.jsonl"));
    commands->respond("docker", statsArgs, fixture("stats.jsonl"));
    commands->respond("docker", dfArgs, fixture("df.jsonl"));

    EXPECT_TRUE(Docker::available());
    auto list = Docker::containers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].memory, 13107200u);
    EXPECT_EQ(Docker::diskUse().size(), 4u);

    auto calls = commands->callsTo("docker");
    // Three calls for three questions: available() found the client without running it, or there
    // would be a fourth. Listing comes before statistics, and each read is given 15 seconds and no
    // input.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].arguments, psArgs);
    EXPECT_EQ(calls[1].arguments, statsArgs);
    EXPECT_EQ(calls[2].arguments, dfArgs);
    for (const auto& c : calls) {
        EXPECT_DOUBLE_EQ(c.timeout, 15.0);
        EXPECT_FALSE(c.input);
    }
}

// Statistics are optional: when that step exits with status 1, the three containers remain, with
// their numbers at zero.
TEST_F(DockerRunTest, StatisticsFailureStillListsContainers) {
    commands->respond("docker", psArgs, fixture("ps.jsonl"));
    commands->respond("docker", statsArgs, CannedRun{"", "daemon error", 1, false, std::nullopt});
    auto list = Docker::containers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].cpu, 0);
    EXPECT_EQ(list[0].memory, 0u);
}

// Status 1 and no output must look the same as having no containers, and an action has to report
// failure. The client itself still counts as available here, unlike in the listing test below.
TEST_F(DockerRunTest, EngineDownGivesEmptyLists) {
    // The client is there but cannot reach its engine: it exits non-zero.
    commands->respondToAny(
        "docker", CannedRun{"", "Cannot connect to the Docker daemon", 1, false, std::nullopt});
    EXPECT_TRUE(Docker::available());
    EXPECT_TRUE(Docker::containers().empty());
    EXPECT_TRUE(Docker::diskUse().empty());
    EXPECT_FALSE(Docker::action("stop", "web-db-1"));
}

// listing() tells apart what the simple lists blur together. A time-out is named as such, an error
// text is quoted, a silent failure falls back to the exit status, and a missing client gets its
// own sentence.
TEST_F(DockerRunTest, TheListingCarriesWhyDockerCouldNotBeRead) {
    struct Case {
        const char* scenario;
        std::optional<CannedRun> ps;  // none: no client at all
        const char* reason;
    };
    const Case cases[] = {
        {"engine down", CannedRun{"", fixture("engine-down.txt"), 1, false, std::nullopt},
         "Docker is not answering: Cannot connect to the Docker daemon at "
         "unix:///var/run/docker.sock. Is the "
         "docker daemon running?"},
        {"hung client", CannedRun{"", "", 0, true, std::nullopt},
         "Docker did not answer within 15 s."},
        {"silent failure", CannedRun{"", "", 125, false, std::nullopt},
         "Docker is not answering: the client exited with status 125."},
        {"not installed", std::nullopt, "Docker is not installed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Each case gets its own fake in an inner scope, so answers do not pile up from one case
        // to the next. When the inner scope ends, the fixture's commands are in force again, which
        // the part after the loop relies on.
        auto fresh = std::make_shared<FakeCommands>();
        if (c.ps) fresh->respond("docker", psArgs, *c.ps);
        platform::ScopedSystem inner{[&](platform::System& s) { s.commands = fresh; }};
        const auto found = Docker::listing();
        EXPECT_FALSE(found.available);
        EXPECT_EQ(found.reason, c.reason);
        EXPECT_TRUE(found.containers.empty());
        EXPECT_TRUE(found.diskUse.empty());
        // The document for an unreadable client keeps both lists as empty arrays, so a reader can
        // loop over them without checking whether the keys exist.
        const json::Json expected = {{"available", false},
                                     {"containers", json::Json::array()},
                                     {"diskUse", json::Json::array()},
                                     {"reason", c.reason}};
        // Compares the written text, so an empty list that came out as null instead of [] would be
        // noticed.
        EXPECT_EQ(json::Json(found).dump(), expected.dump());
    }

    commands->respond("docker", psArgs, fixture("ps.jsonl"));
    commands->respond("docker", statsArgs, fixture("stats.jsonl"));
    commands->respond("docker", dfArgs, fixture("df.jsonl"));
    const auto found = Docker::listing();
    EXPECT_TRUE(found.available);
    EXPECT_EQ(found.reason, "");
    EXPECT_EQ(found.containers, Docker::containers());
    EXPECT_EQ(found.diskUse.size(), 4u);
    // A readable client's document has no reason at all, not an empty one.
    const json::Json doc = found;
    EXPECT_FALSE(doc.contains("reason")) << doc.dump();
    EXPECT_EQ(doc["containers"], json::Json(found.containers));
    EXPECT_EQ(doc["diskUse"], json::Json(found.diskUse));
}

TEST_F(DockerRunTest, TimeOutGivesEmptyLists) {
    // The exit status is 0 here, so looking at the status alone would take this for a successful
    // empty answer; the time-out flag has to be checked as well.
    commands->respondToAny("docker", CannedRun{"", "", 0, true, std::nullopt});
    EXPECT_TRUE(Docker::containers().empty());
    EXPECT_TRUE(Docker::diskUse().empty());
}

// No answers are registered, which to the code under test means that there is no docker client.
// Every function must then return its empty or false result without trying to run something.
TEST_F(DockerRunTest, MissingClient) {
    EXPECT_FALSE(Docker::available());
    EXPECT_TRUE(Docker::containers().empty());
    EXPECT_TRUE(Docker::diskUse().empty());
    EXPECT_FALSE(Docker::action("start", "web"));
    EXPECT_TRUE(commands->calls().empty());
}

TEST_F(DockerRunTest, ActionPassesVerbAndTargetAsTwoArguments) {
    // The target contains shell characters to show that it reaches the client as one unchanged
    // argument. Joining verb and target into a command line would break this test.
    const std::string target = "web; rm -rf ~";
    commands->respond("docker", {"stop", target}, "web\n");
    commands->respond("docker", {"start", "gone"},
                      CannedRun{"", "No such container: gone", 1, false, std::nullopt});
    EXPECT_TRUE(Docker::action("stop", target));
    EXPECT_FALSE(Docker::action("start", "gone"));
    auto calls = commands->callsTo("docker");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"stop", target}));
    // Actions get 60 seconds, four times the limit for reads.
    EXPECT_DOUBLE_EQ(calls[0].timeout, 60.0);
}

TEST_F(DockerRunTest, ActionRefusesOtherVerbsAndOptionTargets) {
    // The fake says yes to whatever docker is asked, so a false result below must come from the
    // check made before the call.
    commands->respondToAny("docker", CannedRun{"ok", "", 0, false, std::nullopt});
    // Verbs are matched exactly, including case. A target must not be empty or begin with a dash,
    // since the client would read it as an option.
    const std::pair<std::string, std::string> refused[] = {
        {"run", "alpine"}, {"exec", "web"}, {"STOP", "web"},     {"", "web"},
        {"stop", ""},      {"stop", "-f"},  {"rm", "--volumes"},
    };
    for (const auto& [verb, target] : refused)
        EXPECT_FALSE(Docker::action(verb, target)) << verb << " " << target;
    // Has to come before the loop over the permitted verbs, because that loop does run commands.
    EXPECT_TRUE(commands->calls().empty());
    for (const auto& verb : Docker::actions()) EXPECT_TRUE(Docker::action(verb, "web")) << verb;
}

// On this machine: whatever is installed, an unreachable client or engine gives empty lists.
TEST(DockerLiveTest, ThisMachine) {
    const bool found = Shell::which("docker").has_value();
    EXPECT_EQ(Docker::available(), found);
    if (!found) {
        EXPECT_TRUE(Docker::containers().empty());
        EXPECT_TRUE(Docker::diskUse().empty());
        return;
    }
    // The client can be installed while its engine is stopped. This question separates the two
    // cases, so that the test holds in either state of the machine.
    if (!Shell::run("docker", {"info", "--format", "{{json .ID}}"}, 15.0)) {
        // A client without a running engine.
        EXPECT_TRUE(Docker::containers().empty());
        EXPECT_TRUE(Docker::diskUse().empty());
    } else {
        auto rows = Docker::diskUse();
        EXPECT_FALSE(rows.empty());  // a reachable engine always summarises its images
    }
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// Each line is an id, a tab and a name. Lines with no tab, a malformed id, an empty name or a
// control character in the name are dropped one by one, and the good lines around them stay. Of
// the names "cache,redis" the part before the comma is kept.
TEST(DockerNamesTest, IdsAndNamesOfTheListing) {
    const std::string id = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
    const auto names =
        Docker::parseContainerNames(id + "\tweb-proxy\n" +
                                    "9a8b7c6d5e4f3021\tcache,redis\n"  // several names: the first
                                    "not-an-id\tx\n"
                                    "abcdef012345\tbad\x1b[31mname\n"
                                    "abcdef0123456\t\n"
                                    "no tab here\n");
    const std::map<std::string, std::string> expected{{id, "web-proxy"},
                                                      {"9a8b7c6d5e4f3021", "cache"}};
    EXPECT_EQ(names, expected);
}

class ContainerNamesTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    platform::ScopedSystem scoped{[this](platform::System& s) { s.commands = commands; }};
    // The tab between the two fields is what parseContainerNames splits on, so format and parser
    // have to change together.
    const std::vector<std::string> namesArgs{"ps", "-a", "--no-trunc", "--format",
                                             "{{.ID}}\t{{.Names}}"};
    // The first call may only start the question, so its result is ignored. settle() then lets
    // that question finish, and the second call reads what was learnt.
    std::optional<std::string> nameOf(const std::string& engine, const std::string& id) {
        ContainerNames::name(engine, id);
        ContainerNames::settle();
        return ContainerNames::name(engine, id);
    }
};

// Each nameOf() asks twice, so docker is asked four times for two ids, yet its client runs once: a
// single listing answers for all containers of that engine. Docker and podman are kept apart, with
// one run each.
TEST_F(ContainerNamesTest, OneQuestionPerEngineForManyContainers) {
    commands->respond("docker", namesArgs, "aaaaaaaaaaaa1111\tweb\nbbbbbbbbbbbb2222\tdb\n");
    commands->respond("podman", namesArgs, "cccccccccccc3333\tcache\n");
    EXPECT_EQ(nameOf("docker", "aaaaaaaaaaaa1111"), std::optional<std::string>("web"));
    EXPECT_EQ(nameOf("docker", "bbbbbbbbbbbb2222"), std::optional<std::string>("db"));
    EXPECT_EQ(nameOf("podman", "cccccccccccc3333"), std::optional<std::string>("cache"));
    EXPECT_EQ(commands->callsTo("docker").size(), 1u);
    EXPECT_EQ(commands->callsTo("podman").size(), 1u);
    // An engine without a client of that kind is never asked.
    EXPECT_EQ(nameOf("containerd", "aaaaaaaaaaaa1111"), std::nullopt);
}

// The failure is remembered for the engine and not for the id. Ten lookups of one id and two of
// another lead to a single run, which keeps a stopped engine from costing a process start on each
// refresh.
TEST_F(ContainerNamesTest, AnEngineThatDoesNotAnswerIsNotAskedEveryTick) {
    commands->respondToAny(
        "docker", CannedRun{"", "Cannot connect to the Docker daemon", 1, false, std::nullopt});
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(nameOf("docker", "aaaaaaaaaaaa1111"), std::nullopt);
    EXPECT_EQ(commands->callsTo("docker").size(), 1u);
    // A new container id does not ask again within the half minute either.
    EXPECT_EQ(nameOf("docker", "dddddddddddd4444"), std::nullopt);
    EXPECT_EQ(commands->callsTo("docker").size(), 1u);
}

}  // namespace
}  // namespace velko
