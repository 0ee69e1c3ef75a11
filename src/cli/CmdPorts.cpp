// velko ports: the listening TCP ports, the processes holding them, and who they belong
// to (a project, a Homebrew service, an app, or the system).

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {
namespace {

static Registrar reg{750, [](CLI::App& root, Context& ctx) {
                         auto* sub = root.add_subcommand(
                             "ports", "List listening ports, their processes and who holds them");
                         sub->callback([&ctx] {
                             // Only the listeners' holders, and what their grouping looks at, are
                             // sampled.
                             ProcessReader reader;
                             reader.netEnabled = false;
                             const auto processes =
                                 reader.sampleFor(FDReader::listenerHolders(allProcessIds()));
                             ProjectTracker tracker;
                             const auto owners = tracker.portOwners(processes);
                             if (ctx.json) {
                                 printJson(nlohmann::json(owners));
                                 return;
                             }
                             if (owners.empty()) {
                                 std::cout << "No listening ports found.\n";
                                 return;
                             }
                             std::cout << portsTable(owners);
                         });
                     }};

}  // namespace
}  // namespace velko::cli
