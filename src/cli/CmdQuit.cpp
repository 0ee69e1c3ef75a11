// velko quit: quits one app after showing what will close; asks first on a terminal.

#include <cctype>
#include <iostream>
#include <string>

#include "Checks.hpp"
#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Format.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

nlohmann::json verdictJson(const Queries::QuitVerdict& v) {
    nlohmann::json doc = {{"ok", v.ok}, {"verdict", v.verdict}};
    if (v.app) doc["app"] = nlohmann::json(*v.app);
    return doc;
}

// Shows the question on standard error and reads one answer line; yes only for y or yes.
bool confirm(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return isYes(answer);
}

static Registrar reg{
    650, [](CLI::App& root, Context& ctx) {
        auto* sub = root.add_subcommand("quit", "Quit an app by name, bundle identifier or pid");
        static std::string name;
        static bool force = false;
        static bool yes = false;
        sub->add_option("NAME", name, "App name, bundle identifier or process id")->required();
        sub->add_flag("--force", force,
                      "Kill the app's processes at once (SIGKILL) instead of asking it to quit");
        sub->add_flag("--yes,-y", yes, "Do not ask for confirmation");
        sub->callback([&ctx] {
            Monitor monitor;
            const Snapshot s = monitor.sample(true);
            const auto verdict = Queries::canQuit(s, name);
            if (!verdict.ok) {
                if (ctx.json) printJson(verdictJson(verdict));
                throw Failure(verdict.verdict);
            }
            if (!yes) {
                if (!stdinIsTerminal()) {
                    // What would be quit, for scripts that look before they pass --yes.
                    if (ctx.json) printJson(verdictJson(verdict));
                    throw Failure("Not asking without a terminal: run velko quit " + name +
                                  " --yes to quit " + verdict.app->name + ".");
                }
                if (!confirm(verdict.verdict)) throw Failure("Nothing was quit.");
            } else if (!ctx.json) {
                std::cout << verdict.verdict << '\n';
            }
            const auto& app = *verdict.app;
            const bool done = Queries::quit(app, force);
            if (ctx.json) {
                auto doc = verdictJson(verdict);
                doc["quit"] = done;
                printJson(doc);
            }
            const auto n = static_cast<int64_t>(app.processes.size());
            const std::string count = Fmt::number(n) + (n == 1 ? " process" : " processes");
            if (!done)
                throw Failure("Could not quit " + app.name +
                              ": some of its processes could not be signalled.");
            if (!ctx.json)
                std::cout << (force ? "Killed " : "Asked ") << app.name
                          << (force ? " (" : " to quit (") << count << ").\n";
        });
    }};

}  // namespace
}  // namespace velko::cli
