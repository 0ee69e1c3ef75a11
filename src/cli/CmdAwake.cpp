// velko awake: what is keeping the machine from sleeping.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {
namespace {

// Shows the awake report's entries as rows, or fails with the report's reason when it is
// unavailable.
static Registrar awakeReg{
    600, "awake", "Show what keeps the machine awake", [](const Context& ctx) {
        const auto report = Queries::awakeReport();
        if (!report.available) {
            // With JSON asked for, the reason also goes out as a document; the throw follows
            // either way, so the command still fails.
            if (ctx.json) printJson({{"available", false}, {"reason", report.reason}});
            throw Failure(report.reason);
        }
        showRows(ctx, report.entries, "Nothing is keeping this machine awake.\n", awakeTable);
    }};

}  // namespace
}  // namespace velko::cli
