#pragma once
// velko quit's words: the verdict as JSON, the question and its answer, and what is
// said once the app was asked (or failed) to quit. The dashboard's quit key says the
// same.

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

#include "velko/Models.hpp"
#include "velko/Queries.hpp"

namespace velko::cli {

// {"ok", "verdict"} and, when one was found, "app".
nlohmann::json quitVerdictJson(const Queries::QuitVerdict& verdict);

// Writes `question` and " [y/N] " to `out`, reads one answer line from `in`; yes only
// for y or yes. No line (end of input) is no.
bool askToQuit(const std::string& question, std::istream& in, std::ostream& out);

// Why nothing is asked without a terminal, and how to quit without being asked.
std::string notAskingText(const std::string& name, const AppGroup& app);

// "Asked Safari to quit (3 processes)." or, with `force`, "Killed Safari (3 processes).".
std::string quitDoneText(const AppGroup& app, bool force);
// The dashboard's shorter "Asked Safari to quit.".
std::string askedToQuitText(const AppGroup& app);
// When some of the app's processes could not be signalled.
std::string quitFailedText(const AppGroup& app);

}  // namespace velko::cli
