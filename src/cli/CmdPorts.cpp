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

static Registrar portsReg{
    750, "ports", "List listening ports, their processes and who holds them",
    [](const Context& ctx) {
        const auto processes = sampleHolders(FDReader::listenerHolders(allProcessIds()));
        ProjectTracker tracker;
        showRows(ctx, tracker.portOwners(processes), "No listening ports found.\n", portsTable);
    }};

}  // namespace
}  // namespace velko::cli
