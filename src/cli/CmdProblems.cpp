// velko problems: what a user should know about right now, one sentence a line.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Diagnosis.hpp"
#include "velko/Monitor.hpp"

namespace velko::cli {
namespace {

// Takes a warmed snapshot, has Diagnosis turn it into sentences and passes them to showRows with
// the text for an empty list and a function that formats the rest.
static Registrar problemsReg{350, "problems", "List problems worth knowing about",
                             [](const Context& ctx) {
                                 Monitor monitor;
                                 showRows(ctx, Diagnosis::problems(warmSnapshot(ctx, monitor)),
                                          "No problems found.\n", [](const auto& problems) {
                                              std::string text;
                                              // Every sentence ends with its own newline, so the
                                              // finished text already closes its last line.
                                              for (const auto& p : problems) text += p + '\n';
                                              return text;
                                          });
                             }};

}  // namespace
}  // namespace velko::cli
