// velko find: the apps and processes matching a filter such as "chrome cpu>5" or "port:3000".

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Filter.hpp"
#include "velko/Format.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

void printMatches(const std::vector<Queries::AppRow>& rows) {
    std::cout << appTable(rows);
    for (const auto& r : rows) {
        if (!r.matchingProcesses || r.matchingProcesses->empty()) continue;
        const auto& matching = *r.matchingProcesses;
        std::vector<std::vector<std::string>> cells{{"  " + r.name, "PID", "CPU", "MEMORY"}};
        for (const auto& p : matching)
            cells.push_back({"    " + p.name, std::to_string(p.pid), Fmt::cpu(p.cpu),
                             Fmt::bytes(static_cast<double>(p.memory))});
        std::cout << '\n' << table(cells, {false, true, true, true});
        const auto all = static_cast<int64_t>(r.processes);
        if (all > static_cast<int64_t>(matching.size()))
            std::cout << "    (" << Fmt::number(all) << " processes in all)\n";
    }
}

static Registrar reg{300, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("find", "Find apps and processes matching a filter");
    static std::vector<std::string> words;
    sub->add_option("QUERY", words,
                    "Filter: words, /regex/, cpu>50, mem>2gb, user:NAME, pid:N, port:N, is:suspended, is:new")
        ->required();
    sub->callback([&ctx] {
        std::string query;
        for (const auto& w : words) query += (query.empty() ? "" : " ") + w;
        // A term that cannot be read as meant would quietly match as text or against 0
        // and end in "Nothing matches": say which one it is instead.
        if (const auto problems = FilterQuery::unreadableTerms(query); !problems.empty()) {
            std::string reason = "Can't read the filter: ";
            for (size_t i = 0; i < problems.size(); ++i) reason += (i ? "; " : "") + problems[i];
            reason += ".";
            if (ctx.json) printJson({{"available", false}, {"reason", reason}});
            throw CLI::ValidationError(reason);
        }
        // Rates need a second sample and ports a scan of every descriptor: each only
        // when the query asks for it.
        const FilterQuery parsed(query);
        Monitor monitor;
        const Snapshot s = parsed.needsRates() ? warmSnapshot(ctx, monitor) : coldSnapshot(ctx, monitor);
        const auto rows =
            Queries::find(s, query, parsed.needsPorts() ? Queries::listeningPorts(monitor.processes()) : PortsMap{});
        if (ctx.json) {
            printJson(nlohmann::json(rows));
            return;
        }
        if (rows.empty()) {
            std::cout << "Nothing matches \u201c" << query << "\u201d.\n";
            return;
        }
        printMatches(rows);
    });
}};

}  // namespace
}  // namespace velko::cli
