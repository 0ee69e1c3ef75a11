#pragma once
// How the everyday velko program hands `velko serve` over to the server program: which
// command lines are the server's, and where that program is looked for.

#include <string>
#include <string_view>
#include <vector>

namespace velko::cli {

// The command is the first word that is not one of the global flags (which take no
// value); "serve" and everything after it, --help included, are the server's to read.
bool isServeCommandLine(const std::vector<std::string_view>& words);

// Next to this program (`self`, empty when unknown: the build folder, or an install
// that keeps them together), then in `libexecDir`.
std::vector<std::string> serverCandidates(const std::string& self, const std::string& libexecDir);

// Why none of them started: "tried PATH (reason), PATH (reason)".
std::string triedText(const std::vector<std::pair<std::string, std::string>>& tries);

}  // namespace velko::cli
