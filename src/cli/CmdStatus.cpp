// velko status: the machine at a glance, or the status map as JSON.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "Repeat.hpp"
#include "StatusText.hpp"
#include "TextOutput.hpp"
#include "velko/Models.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

static Registrar statusReg{100, [](CLI::App& root, Context& ctx) {
                               auto* sub =
                                   root.add_subcommand("status", "Show the machine at a glance");
                               static RepeatOptions again;
                               addRepeatOptions(sub, again);
                               sub->callback([&ctx] {
                                   if (again.on()) {
                                       repeat(ctx, again, [&](const Snapshot& s, bool) {
                                           if (ctx.json) return printJsonLine(Queries::status(s));
                                           std::cout << statusSummary(s);
                                       });
                                       return;
                                   }
                                   Monitor monitor;
                                   const Snapshot s = warmSnapshot(ctx, monitor);
                                   if (ctx.json) {
                                       printJson(Queries::status(s));
                                       return;
                                   }
                                   std::cout << statusSummary(s);
                               });
                           }};

}  // namespace
}  // namespace velko::cli
