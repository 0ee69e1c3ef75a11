/*
 * Decides whether a command line belongs to the server, lists where its program may be and words a
 * failed start.
 */
#include "ServeLaunch.hpp"

#include <filesystem>

namespace velko::cli {

bool isServeCommandLine(const std::vector<std::string_view>& words) {
    for (const auto word : words) {
        if (!word.empty() && word.front() == '-') continue;
        // The first word that is no flag settles it: "--json serve" matches, "top serve" does not.
        // An empty word counts as a command too.
        return word == "serve";
    }
    return false;
}

std::vector<std::string> serverCandidates(const std::string& self, const std::string& libexecDir) {
    std::vector<std::string> out;
    if (!self.empty())
        out.push_back((std::filesystem::path(self).parent_path() / "velko-serve").string());
    out.push_back(libexecDir + "/velko-serve");
    return out;
}

std::string triedText(const std::vector<std::pair<std::string, std::string>>& tries) {
    std::string out = "tried ";
    for (size_t i = 0; i < tries.size(); ++i)
        out += (i ? ", " : "") + tries[i].first + " (" + tries[i].second + ")";
    return out;
}

}  // namespace velko::cli
