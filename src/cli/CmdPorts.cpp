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
    auto* sub = root.add_subcommand("ports", "List listening ports, their processes and who holds them");
    sub->callback([&ctx] {
        // Only the listeners' holders, and what their grouping looks at, are sampled.
        ProcessReader reader;
        reader.netEnabled = false;
        const auto processes = reader.sampleFor(FDReader::listenerHolders(ProcInfo::allPids()));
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
        std::vector<std::vector<std::string>> cells{
            {"PORT", "ADDRESS", "PID", "PROCESS", "HELD BY", "REACHABLE FROM"}};
        for (const auto& o : owners) {
            const auto& l = o.port;
            std::string holder = o.holderName.empty() ? o.holderKind : o.holderKind + " " + o.holderName;
            // A holder this user may not read, with no helper to ask.
            if (!l.ownerKnown) holder = "unknown (not readable without the helper)";
            cells.push_back({std::to_string(l.port), l.address, l.ownerKnown ? std::to_string(l.pid) : "?",
                             l.ownerKnown ? l.processName : "?", holder, l.isLocalOnly ? "this machine" : "network"});
        }
        std::cout << table(cells, {true, false, true});
    });
}};

}  // namespace
}  // namespace velko::cli
