// Running agent sessions over synthetic samples and a fake process table.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "ProcInfo.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/Models.hpp"

namespace velko {
namespace {

// Samples carry this uid unless a test says otherwise; me + 1 stands for another user.
const uint32_t me = static_cast<uint32_t>(::getuid());

ProcessSample sample(int32_t pid, int32_t ppid, std::string name, std::string path, double cpu = 0,
                     uint64_t memory = 0, Instant start = 1000, uint32_t uid = me) {
    ProcessSample s;
    s.pid = pid;
    s.ppid = ppid;
    s.uid = uid;
    s.name = std::move(name);
    s.path = std::move(path);
    s.cpu = cpu;
    s.memory = memory;
    s.startTime = start;
    return s;
}

TEST(AgentsSessions, RecognisesAgentsByNameOrByTheScriptAHostRuns) {
    struct Case {
        const char* name;
        const char* path;
        // Holds the program's own name first, so a script run by a host is at index 1.
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"claude", "/home/dev/.local/bin/claude", {}, "Claude Code"},
        {"Claude", "/home/dev/.local/bin/Claude", {}, "Claude Code"},
        {"codex", "/usr/local/bin/codex", {}, "Codex"},
        {"cursor-agent", "/home/dev/.local/bin/cursor-agent", {}, "Cursor"},
        {"grok", "/usr/local/bin/grok", {}, "Grok Bot"},
        {"node", "/opt/homebrew/bin/node", {"node", "/opt/homebrew/bin/claude"}, "Claude Code"},
        {"node",
         "/usr/bin/node",
         {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "--resume"},
         "Claude Code"},
        {"Node", "/usr/bin/node", {"node", "/usr/local/bin/gemini"}, "Gemini CLI"},
        {"node22",
         "/usr/bin/node22",
         {"node22", "/x/node_modules/@github/copilot/index.js"},
         "GitHub Copilot CLI"},
        {"bun", "/home/dev/.bun/bin/bun", {"bun", "/home/dev/.bun/bin/codex"}, "Codex"},
        // The word alone, or past the first three arguments, is not enough.
        {"node", "/usr/bin/node", {"node", "/home/dev/claude-tools/server.js"}, std::nullopt},
        {"node", "/usr/bin/node", {"node", "server.js", "--port", "/usr/bin/claude"}, std::nullopt},
        {"node", "/usr/bin/node", {}, std::nullopt},
        // Not a script host.
        {"python3", "/usr/bin/python3", {"python3", "/usr/local/bin/gemini"}, std::nullopt},
        // Desktop apps and their helpers live in bundles.
        {"claude", "/Applications/Claude.app/Contents/MacOS/claude", {}, std::nullopt},
        {"node",
         "/Applications/Claude.app/Contents/Helpers/node",
         {"node", "/usr/bin/claude"},
         std::nullopt},
    };
    // Pid and parent stay the same throughout, so only the name, path and arguments decide the
    // result.
    for (const auto& c : cases)
        EXPECT_EQ(Agents::agentName(sample(1, 0, c.name, c.path), c.args), c.expected)
            << c.name << " " << c.path;
}

// Agents::sessions gets its processes from two places: the samples passed to it and the process
// table installed in the System. The fixture keeps both in step, and a test that starts over must
// clear both.
class AgentsSessionTree : public ::testing::Test {
protected:
    // Enters one process in the table and in the samples. The order of calls becomes the sample
    // order, which matters where a child is met before its parent or two sessions start at the
    // same time.
    void process(const ProcessSample& s, std::vector<std::string> args,
                 std::vector<std::string> env = {}, std::optional<std::string> cwd = std::nullopt) {
        auto& p = table_->add(s.pid, s.path, s.ppid, s.uid);
        p.arguments = ProcessArguments{std::move(args), std::move(env)};
        p.cwd = std::move(cwd);
        samples_.push_back(s);
    }

    // Must be declared before system_, whose lambda reads it: members are initialised in order of
    // declaration and destroyed in reverse.
    std::shared_ptr<fakes::FakeProcessTable> table_ = std::make_shared<fakes::FakeProcessTable>();
    platform::ScopedSystem system_{[this](platform::System& s) { s.processes = table_; }};
    std::vector<ProcessSample> samples_;
};

// The parent links run 100, 200, 201, 300, 301, with 210 as a second child of 100. The shell is no
// agent, so 200 and 210 are each the root of a session, and the agents 201 and 301 count only as
// children of 200.
TEST_F(AgentsSessionTree, OneSessionPerRootAgentWithItsWholeTree) {
    process(sample(100, 1, "zsh", "/bin/zsh", 0.1, 10), {"-zsh"});
    // An agent whose parent is an agent, met before it: part of the parent's session.
    process(sample(201, 200, "node", "/usr/bin/node", 0.5, 200, 2001),
            {"node", "/usr/local/bin/claude"});
    // The trailing slash of the folder must not leave the account empty: .claude-work is expected.
    // The project name is the last part of the working directory.
    process(sample(200, 100, "claude", "/home/dev/.local/bin/claude", 1.0, 1000, 2000), {"claude"},
            {"TERM=xterm", "CLAUDE_CONFIG_DIR=/home/dev/.claude-work/"}, "/home/dev/shop");
    process(sample(300, 201, "npm", "/usr/bin/npm", 0.25, 30, 2002), {"npm", "test"});
    // An agent deeper down, met later in sample order: already covered.
    process(sample(301, 300, "codex", "/usr/local/bin/codex", 0.25, 40, 2003), {"codex"});
    // A sibling agent under the same shell: a session of its own.
    process(sample(210, 100, "codex", "/usr/local/bin/codex", 0, 500, 3000), {"codex"},
            {"CODEX_HOME=/Users/dev/.codex"});
    // The parent has left the sample: still a session; arguments unreadable.
    process(sample(500, 999, "gemini", "/usr/local/bin/gemini", 0, 70, 2000), {}, {}, "/");
    // Unreadable arguments are no value at all, unlike the empty list that process() has just
    // stored, so this has to come after that call. The name alone still identifies the agent, and
    // the account falls back to Default.
    table_->processes[500].arguments.reset();
    // Another user's agent is never reported.
    process(sample(400, 100, "claude", "/usr/bin/claude", 50, 1, 9000, me + 1), {"claude"});

    auto sessions = Agents::sessions(samples_, {});

    // Session 200 sums its whole tree: memory 1000 + 200 + 30 + 40 = 1270, CPU 1.0 + 0.5 + 0.25 +
    // 0.25 = 2.0, and three children. Process 400 would come first with its start of 9000 if
    // another user's agents were let in.
    const std::vector<AgentSession> expected{
        {210, "Codex", "", "", "Waiting for you", 3000, 500, 0, 0, ".codex"},
        {200, "Claude Code", "shop", "/home/dev/shop", "Waiting for you", 2000, 1270, 2.0, 3,
         ".claude-work"},
        {500, "Gemini CLI", "/", "/", "Waiting for you", 2000, 70, 0, 0, "Default"},
    };
    EXPECT_EQ(sessions, expected);  // newest first; equal starts keep sample order

    nlohmann::json j = sessions.at(1);
    EXPECT_EQ(j["projectPath"].get<std::string>(), "/home/dev/shop");
    EXPECT_EQ(j.get<AgentSession>(), sessions.at(1));
}

// The tree's CPU has to be above 3, not equal to it: 3.0 still waits, while 2.0 + 1.01 = 3.01 is
// working. An override replaces the computed status even at 80.
TEST_F(AgentsSessionTree, StatusFromTotalCpuUnlessOverridden) {
    struct Case {
        double rootCpu;
        double childCpu;
        std::optional<std::string> override;
        const char* status;
    };
    const Case cases[] = {
        {3.0, 0, std::nullopt, "Waiting for you"}, {3.01, 0, std::nullopt, "Working"},
        {2.0, 1.01, std::nullopt, "Working"},  // the child's CPU counts
        {0, 0, std::nullopt, "Waiting for you"},   {80, 0, "Needs approval", "Needs approval"},
    };
    for (const auto& c : cases) {
        // Each case uses pids 10 and 11 again, so entries left from the case before would mix with
        // the new ones.
        table_->processes.clear();
        samples_.clear();
        process(sample(10, 1, "claude", "/usr/bin/claude", c.rootCpu), {"claude"});
        process(sample(11, 10, "rg", "/usr/bin/rg", c.childCpu), {"rg"});
        std::map<int32_t, std::string> overrides;
        // Overrides are keyed by the pid of the session's root agent. Without one the map stays
        // empty.
        if (c.override) overrides[10] = *c.override;
        auto sessions = Agents::sessions(samples_, overrides);
        // Stops the test before sessions[0] is read from an empty result.
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].status, c.status) << c.rootCpu << " + " << c.childCpu;
    }
}

// The account is the last part of the folder named by the variable. The variable's whole name must
// match, so XCLAUDE_CONFIG_DIR does not count; the value runs from the first equals sign, which
// keeps team=blue whole; an empty value gives Default.
TEST_F(AgentsSessionTree, AccountFromTheFirstConfigurationVariable) {
    struct Case {
        std::vector<std::string> env;
        const char* account;
    };
    const Case cases[] = {
        {{"CODEX_HOME=/Users/dev/.codex"}, ".codex"},
        {{"HOME=/Users/dev", "CLAUDE_CONFIG_DIR=/Users/dev/.claude-work", "CODEX_HOME=/x/.codex"},
         ".claude-work"},
        {{"XCLAUDE_CONFIG_DIR=/Users/dev/.other"}, "Default"},
        {{"CLAUDE_CONFIG_DIR=/srv/team=blue"}, "team=blue"},
        {{"CLAUDE_CONFIG_DIR="}, "Default"},
        {{}, "Default"},
    };
    for (const auto& c : cases) {
        table_->processes.clear();
        samples_.clear();
        process(sample(10, 1, "claude", "/usr/bin/claude"), {"claude"}, c.env);
        auto sessions = Agents::sessions(samples_);
        ASSERT_EQ(sessions.size(), 1u);
        // back() on an empty vector is undefined, and the last case has no environment.
        EXPECT_EQ(sessions[0].account, c.account) << (c.env.empty() ? "" : c.env.back());
    }
}

// From 10 the walk reaches 11, then 12, whose child is 11 again. Without a check for pids already
// visited it would never end.
TEST_F(AgentsSessionTree, ParentLinksThatLoopEndTheWalk) {
    // Pids reused while the sample was taken can make parent links circle.
    process(sample(10, 1, "claude", "/usr/bin/claude", 1), {"claude"});
    process(sample(11, 10, "sh", "/bin/sh", 1), {"sh"});
    process(sample(12, 11, "sh", "/bin/sh", 1), {"sh"});
    // A second sample of pid 11, now with 12 as its parent, closes the circle while the first one
    // still ties it to the agent.
    process(sample(11, 12, "sh", "/bin/sh", 1), {"sh"});
    auto sessions = Agents::sessions(samples_);
    ASSERT_EQ(sessions.size(), 1u);
    // Pid 11 counts once although it has two samples, so the children are 11 and 12.
    EXPECT_EQ(sessions[0].childCount, 2);
}

}  // namespace
}  // namespace velko
