#pragma once
// The commands' argument checks. Each returns the message CLI11 prints for a value it
// refuses, or an empty text (nothing) for one it takes, so the command line and the
// tests see the same words.

#include <optional>
#include <string>
#include <vector>

namespace velko::cli {

// The words of a multi-word argument joined by single blanks.
std::string joinWords(const std::vector<std::string>& words);

// "cpu, memory, power, gpu, disk, network": the metrics, in their order.
std::string metricNames();
// A metric's name; with `listNames` the refusal lists the metrics there are.
std::string metricProblem(const std::string& text, bool listNames = true);
// A count of 0 or more.
std::string limitProblem(const std::string& text);
// Why a filter cannot be read as meant: a term that would quietly match as text or
// against 0 (and end in "Nothing matches"), each named; nothing when every term reads.
std::optional<std::string> filterProblem(const std::string& query);

// A history time (see `parseTime`), column and range.
std::string timeProblem(const std::string& text);
std::string columnProblem(const std::string& text);
std::string rangeProblem(const std::string& text);

// `record --interval`: seconds from 0.1 to 86400.
std::string recordIntervalProblem(const std::string& text);
// `serve --interval`: seconds above 0, at most 86400.
std::string serveIntervalProblem(const std::string& text);
// A fan speed: "auto" or a number of rpm, 0 or more.
std::string fanSpeedProblem(const std::string& text);

// The bearer token `velko serve` reads from `path`: trailing line ends and blanks are
// taken off `token`; refused when nothing is left, when it is shorter than 16
// characters, or when it holds blanks or control characters.
std::optional<std::string> tokenProblem(std::string& token, const std::string& path);

// An answer to a yes/no question: yes only for "y" or "yes", in any case.
bool isYes(const std::string& answer);

}  // namespace velko::cli
