// velko ports: the listening TCP ports and the processes holding them.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Monitor.hpp"

namespace velko::cli {
namespace {

static Registrar reg{750, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("ports", "List listening ports and their processes");
    sub->callback([&ctx] {
        Monitor monitor;
        monitor.sample(true);
        std::vector<std::pair<int32_t, std::string>> pids;
        for (const auto& p : monitor.processes()) pids.emplace_back(p.pid, p.name);
        const auto summary = FDReader::scan(pids, false, true);
        if (ctx.json) {
            printJson(nlohmann::json(summary.listening));
            return;
        }
        if (summary.listening.empty()) {
            std::cout << "No listening ports found.\n";
            return;
        }
        std::vector<std::vector<std::string>> cells{{"PORT", "ADDRESS", "PID", "PROCESS", "REACHABLE FROM"}};
        for (const auto& l : summary.listening)
            cells.push_back({std::to_string(l.port), l.address, std::to_string(l.pid), l.processName,
                             l.isLocalOnly ? "this machine" : "network"});
        std::cout << table(cells, {true, false, true});
    });
}};

}  // namespace
}  // namespace velko::cli
