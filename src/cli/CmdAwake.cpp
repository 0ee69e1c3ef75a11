// velko awake: what is keeping the machine from sleeping.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

static Registrar reg{600, [](CLI::App& root, Context& ctx) {
                         auto* sub =
                             root.add_subcommand("awake", "Show what keeps the machine awake");
                         sub->callback([&ctx] {
                             const auto report = Queries::awakeReport();
                             if (!report.available) {
                                 if (ctx.json)
                                     printJson({{"available", false}, {"reason", report.reason}});
                                 throw Failure(report.reason);
                             }
                             const auto& entries = report.entries;
                             if (ctx.json) {
                                 printJson(nlohmann::json(entries));
                                 return;
                             }
                             if (entries.empty()) {
                                 std::cout << "Nothing is keeping this machine awake.\n";
                                 return;
                             }
                             std::cout << awakeTable(entries);
                         });
                     }};

}  // namespace
}  // namespace velko::cli
