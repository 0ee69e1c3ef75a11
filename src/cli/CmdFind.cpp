// velko find: the apps and processes matching a filter such as "chrome cpu>5" or "port:3000".

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "Checks.hpp"
#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Filter.hpp"
#include "velko/Format.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

static Registrar findReg{
    300, [](CLI::App& root, Context& ctx) {
        auto* sub = root.add_subcommand("find", "Find apps and processes matching a filter");
        static std::vector<std::string> words;
        sub->add_option("QUERY", words,
                        "Filter: words, /regex/, cpu>50, mem>2gb, user:NAME, pid:N, port:N, "
                        "is:suspended, is:new")
            ->required();
        sub->callback([&ctx] {
            const std::string query = joinWords(words);
            if (const auto reason = filterProblem(query)) {
                if (ctx.json) printJson({{"available", false}, {"reason", *reason}});
                throw CLI::ValidationError(*reason);
            }
            // Rates need a second sample and ports a scan of every descriptor: each only
            // when the query asks for it.
            const FilterQuery parsed(query);
            Monitor monitor;
            const Snapshot s =
                parsed.needsRates() ? warmSnapshot(ctx, monitor) : coldSnapshot(ctx, monitor);
            const auto rows = Queries::find(
                s, query,
                parsed.needsPorts() ? Queries::listeningPorts(monitor.processes()) : PortsMap{});
            if (ctx.json) {
                printJson(nlohmann::json(rows));
                return;
            }
            if (rows.empty()) {
                std::cout << "Nothing matches \u201c" << query << "\u201d.\n";
                return;
            }
            std::cout << matchesTable(rows);
        });
    }};

}  // namespace
}  // namespace velko::cli
