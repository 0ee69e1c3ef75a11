/*
 * Words the quit command's question, results and failures, and reads the answer; signalling
 * processes is left to the caller.
 */
#include "QuitText.hpp"

#include <istream>
#include <ostream>

#include "Checks.hpp"
#include "velko/Format.hpp"

namespace velko::cli {

nlohmann::json quitVerdictJson(const Queries::QuitVerdict& v) {
    nlohmann::json doc = {{"ok", v.ok}, {"verdict", v.verdict}};
    // Without a match the "app" key is left out rather than written as null.
    if (v.app) doc["app"] = nlohmann::json(*v.app);
    return doc;
}

bool askToQuit(const std::string& question, std::istream& in, std::ostream& out) {
    // The question ends without a newline, so it is flushed to be visible while getline waits.
    out << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) return false;
    return isYes(answer);
}

std::string notAskingText(const std::string& name, const AppGroup& app) {
    return "Not asking without a terminal: run velko quit " + name + " --yes to quit " + app.name +
           ".";
}

std::string quitDoneText(const AppGroup& app, bool force) {
    const auto n = static_cast<int64_t>(app.processes.size());
    // Just 1 takes the singular: "1 process", but "0 processes".
    const std::string count = Fmt::number(n) + (n == 1 ? " process" : " processes");
    return (force ? "Killed " : "Asked ") + app.name + (force ? " (" : " to quit (") + count + ").";
}

std::string askedToQuitText(const AppGroup& app) { return "Asked " + app.name + " to quit."; }

std::string quitFailedText(const AppGroup& app) {
    return "Could not quit " + app.name + ": some of its processes could not be signalled.";
}

}  // namespace velko::cli
