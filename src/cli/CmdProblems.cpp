// velko problems: what a user should know about right now, one sentence a line.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Diagnosis.hpp"
#include "velko/Monitor.hpp"

namespace velko::cli {
namespace {

static Registrar reg{350, [](CLI::App& root, Context& ctx) {
                         auto* sub =
                             root.add_subcommand("problems", "List problems worth knowing about");
                         sub->callback([&ctx] {
                             Monitor monitor;
                             const auto problems = Diagnosis::problems(warmSnapshot(ctx, monitor));
                             if (ctx.json) {
                                 printJson(nlohmann::json(problems));
                                 return;
                             }
                             if (problems.empty()) std::cout << "No problems found.\n";
                             for (const auto& p : problems) std::cout << p << '\n';
                         });
                     }};

}  // namespace
}  // namespace velko::cli
