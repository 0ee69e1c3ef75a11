// velko quit: quits one app after showing what will close; asks first on a terminal.

#include <iostream>
#include <string>

#include "Command.hpp"
#include "QuitText.hpp"
#include "TextOutput.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

static Registrar quitReg{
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
                if (ctx.json) printJson(quitVerdictJson(verdict));
                throw Failure(verdict.verdict);
            }
            if (!yes) {
                if (!stdinIsTerminal()) {
                    // What would be quit, for scripts that look before they pass --yes.
                    if (ctx.json) printJson(quitVerdictJson(verdict));
                    throw Failure(notAskingText(name, *verdict.app));
                }
                // The question on standard error, so that --json output stays a document.
                if (!askToQuit(verdict.verdict, std::cin, std::cerr))
                    throw Failure("Nothing was quit.");
            } else if (!ctx.json) {
                std::cout << verdict.verdict << '\n';
            }
            const auto& app = *verdict.app;
            const bool done = Queries::quit(app, force);
            if (ctx.json) {
                auto doc = quitVerdictJson(verdict);
                doc["quit"] = done;
                printJson(doc);
            }
            if (!done) throw Failure(quitFailedText(app));
            if (!ctx.json) std::cout << quitDoneText(app, force) << '\n';
        });
    }};

}  // namespace
}  // namespace velko::cli
