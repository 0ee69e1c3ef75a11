// velko inspect PID: what one process is — family, executable, signature, resources,
// ports and open files.

#include <iostream>
#include <memory>
#include <string>

#include "Command.hpp"
#include "velko/Inspector.hpp"
#include "velko/Monitor.hpp"

namespace velko::cli {
namespace {

static Registrar inspectReg{
    500, [](CLI::App& root, Context& ctx) {
        auto pid = std::make_shared<int32_t>(0);
        auto* sub = root.add_subcommand("inspect", "Show everything known about one process");
        sub->add_option("PID", *pid, "The process id")->required()->check(CLI::PositiveNumber);
        sub->callback([&ctx, pid] {
            // The sample supplies the children and the responsible process.
            Monitor monitor;
            monitor.sample(true);
            auto details = Inspector::details(*pid, monitor.processes());
            if (!details) throw Failure("No process with PID " + std::to_string(*pid));
            if (ctx.json) {
                printJson(nlohmann::json(*details));
                return;
            }
            std::cout << Inspector::text(*details) << '\n';
        });
    }};

}  // namespace
}  // namespace velko::cli
