/*
 * Decides whether a command's argument is acceptable and words the refusal. Metrics, columns,
 * ranges, times and filters are judged by the parsers for those types, so no second list of names
 * is kept here; the two intervals go through `wholeNumber`. The functions keep no state, and
 * `tokenProblem` alone changes its argument.
 */
#include "Checks.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "HistoryText.hpp"
#include "velko/Filter.hpp"
#include "velko/History.hpp"
#include "velko/Models.hpp"

namespace velko::cli {
namespace {

// The whole text as a finite number, or nothing.
std::optional<double> wholeNumber(const std::string& text) {
    // from_chars skips no blanks and stops at the first character it can't use, so "5s" ends early
    // and is refused. Infinity and NaN do parse, hence the finite test: NaN would slip through the
    // callers' range comparisons.
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

}  // namespace

std::string joinWords(const std::vector<std::string>& words) {
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    return joined;
}

std::string metricNames() {
    std::string names;
    for (const auto& m : Metric::all()) names += std::string(names.empty() ? "" : ", ") + m.text();
    return names;
}

std::string metricProblem(const std::string& text, bool listNames) {
    if (Metric::fromText(text)) return "";
    return "unknown metric \"" + text + "\"" + (listNames ? " (use " + metricNames() + ")" : "");
}

// Only a leading minus is looked at; whether the rest is a number is not decided here.
std::string limitProblem(const std::string& text) {
    return !text.empty() && text.front() == '-' ? "the limit must be 0 or more, not " + text
                                                : std::string();
}

std::optional<std::string> filterProblem(const std::string& query) {
    const auto problems = FilterQuery::unreadableTerms(query);
    if (problems.empty()) return std::nullopt;
    std::string reason = "Can't read the filter: ";
    for (size_t i = 0; i < problems.size(); ++i) reason += (i ? "; " : "") + problems[i];
    reason += ".";
    return reason;
}

std::string timeProblem(const std::string& text) {
    return parseTime(text) ? std::string() : "not a time: " + text;
}

std::string columnProblem(const std::string& text) {
    return SystemColumn::fromText(text) ? std::string() : "unknown column: " + text;
}

std::string rangeProblem(const std::string& text) {
    return HistoryRange::fromText(text) ? std::string() : "unknown range: " + text;
}

// Below a tenth of a second the recording loop would only busy the CPU: a sample itself
// takes longer than that.
std::string recordIntervalProblem(const std::string& text) {
    const auto v = wholeNumber(text);
    if (!v || *v < 0.1 || *v > 86400)
        return "the interval must be a number of seconds from 0.1 to 86400, not \"" + text + "\"";
    return "";
}

std::string serveIntervalProblem(const std::string& text) {
    // Unlike recording, there is no smallest step: 0.05 passes here and is refused there.
    const auto v = wholeNumber(text);
    if (!v || *v <= 0 || *v > 86400)
        return "the interval must be a number of seconds above 0 and at most 86400, not \"" + text +
               "\"";
    return "";
}

std::string fanSpeedProblem(const std::string& text) {
    if (text == "auto") return "";
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        // For "1200rpm" stod reads 4 of 7 characters, so the text is refused; text that is no
        // number throws and ends in the same message.
        if (used == text.size() && std::isfinite(v) && v >= 0) return "";
    } catch (...) {
    }
    return "expected auto or a speed in rpm, got " + text;
}

std::optional<std::string> tokenProblem(std::string& token, const std::string& path) {
    // Trimming comes first, so the length counts only what is left: 15 characters and a line end
    // are refused. The caller's token stays trimmed even then.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' ||
                              token.back() == '\t'))
        token.pop_back();
    if (token.empty()) return "the token file " + path + " is empty";
    if (token.size() < 16) return "the token in " + path + " is shorter than 16 characters";
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    for (char c : token)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
            return "the token in " + path + " has blanks or control characters";
    return std::nullopt;
}

bool isYes(const std::string& answer) {
    std::string a = answer;
    // tolower is undefined for most negative values, hence the inner cast.
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == "y" || a == "yes";
}

}  // namespace velko::cli
