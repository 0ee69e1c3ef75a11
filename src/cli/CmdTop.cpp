// velko top: the apps using the most of one resource.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "Checks.hpp"
#include "Command.hpp"
#include "Repeat.hpp"
#include "TextOutput.hpp"
#include "velko/Models.hpp"
#include "velko/Monitor.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

static Registrar topReg{
    200, [](CLI::App& root, Context& ctx) {
        auto* sub = root.add_subcommand("top", "Show the apps using the most of one resource");
        static std::string metric = "cpu";
        static int64_t limit = 10;
        static RepeatOptions again;
        sub->add_option("--metric", metric, "What to rank by: " + metricNames())
            ->capture_default_str()
            ->check(
                CLI::Validator([](std::string& text) { return metricProblem(text); }, "METRIC"));
        sub->add_option("--limit", limit, "How many apps to show")
            ->capture_default_str()
            ->check(CLI::Validator([](std::string& text) { return limitProblem(text); }, "N"));
        addRepeatOptions(sub, again);
        sub->callback([&ctx] {
            const Metric m = *Metric::fromText(metric);
            if (again.on()) {
                repeat(ctx, again, [&](const Snapshot& s, bool) {
                    const auto rows = Queries::top(s, m, limit);
                    if (ctx.json) return printJsonLine(nlohmann::json(rows));
                    std::cout << (rows.empty() ? "No apps.\n" : appTable(rows, m));
                });
                return;
            }
            Monitor monitor;
            const Snapshot s = warmSnapshot(ctx, monitor);
            showRows(ctx, Queries::top(s, m, limit), "No apps.\n",
                     [m](const auto& rows) { return appTable(rows, m); });
        });
    }};

}  // namespace
}  // namespace velko::cli
