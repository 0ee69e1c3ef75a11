// velko brew: installed Homebrew formulae and casks, services and what cleanup would free.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Format.hpp"
#include "velko/Homebrew.hpp"
#include "velko/Monitor.hpp"

namespace velko::cli {
namespace {

// Samples the running processes once, has the Homebrew state worked out from them, and prints it
// whole as JSON or as a package table, a service table and a summary line. The sample has to come
// first, since the state is built from the process list.
static Registrar brewReg{
    810, "brew", "List Homebrew packages, services and cleanup savings", [](const Context& ctx) {
        // Running programs mark their formulae "Running now"; one invocation knows no earlier
        // sightings.
        Monitor monitor;
        monitor.sample(true);
        BrewState state = Homebrew::state(monitor.processes(), {});
        // Comes before the availability check, so without Homebrew a JSON caller still gets the
        // state document instead of a sentence.
        if (ctx.json) {
            printJson(nlohmann::json(state));
            return;
        }
        if (!state.available) {
            std::cout << "Homebrew is not installed.\n";
            return;
        }
        if (state.packages.empty()) {
            std::cout << "No packages.\n";
        } else {
            std::vector<std::vector<std::string>> cells{
                {"NAME", "VERSION", "KIND", "SIZE", "LAST RUN", "UPDATE"}};
            // Only a package that is not a cask can show as "dependency", when it was not
            // installed on request.
            for (const auto& p : state.packages)
                cells.push_back(
                    {p.name, p.version,
                     p.isCask ? "cask" : (p.installedOnRequest ? "formula" : "dependency"),
                     p.isCask ? "-" : Fmt::bytes(p.size, 1), p.lastRun, p.outdatedTo.value_or("")});
            std::cout << table(cells, {false, false, false, true});
        }
        if (!state.services.empty()) {
            std::cout << '\n';
            std::vector<std::vector<std::string>> cells{{"SERVICE", "STATUS", "USER"}};
            for (const auto& s : state.services) cells.push_back({s.name, s.status, s.user});
            std::cout << table(cells, {false, false, false});
        }
        std::cout << '\n' << state.outdated().size() << " outdated";
        // With 3 items and a size of "1.2GB" this adds "; cleanup would remove 3 items and free
        // 1.2GB"; an empty size drops the last part.
        if (state.cleanupItems > 0)
            std::cout << "; cleanup would remove " << state.cleanupItems << " items"
                      << (state.cleanupSize.empty() ? "" : " and free " + state.cleanupSize);
        std::cout << '\n';
    }};

}  // namespace
}  // namespace velko::cli
