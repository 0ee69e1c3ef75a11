/*
 * Turns a typed filter into terms and tests processes and app groups against them. The FilterQuery
 * constructor splits the text with tokenize and hands each token to classify, which returns one
 * term per token and falls back to plain text where nothing else fits. Both matches overloads
 * build a Matcher for the call and require every term to hold. unreadableTerms runs the same split
 * and classification to report tokens that could not be read as meant. needsRates and needsPorts
 * tell from the terms alone what data a query draws on.
 */
#include "velko/Filter.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "velko/Text.hpp"

namespace velko {

namespace {

// Engine steps one match may take (a step is about 10,000 backtracking moves, a
// fraction of a millisecond). A pattern that blows up on some process gives "no
// match" for it instead of stalling the list; ordinary patterns over a name and a
// path stay far below one step.
constexpr int32_t kRegexStepLimit = 2;

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

icu::UnicodeString fromUtf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string lower(std::string_view s) { return text::lowercased(s); }

// Does `haystack`, lower-cased, contain the already lower-cased `needle`?
bool containsLowered(std::string_view haystack, std::string_view needle) {
    // ASCII text is compared in place, without allocating a lowered copy; other text needs the
    // full lowercasing, which can change its length.
    if (isAscii(haystack)) {
        auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](char h, char n) { return asciiLower(h) == n; });
        // For an empty haystack std::search returns end() even when the needle is empty, hence the
        // second test: an empty needle is found everywhere.
        return it != haystack.end() || needle.empty();
    }
    return lower(haystack).find(needle) != std::string::npos;
}

// A decimal integer with an optional sign that fits T; nothing otherwise.
template <typename T>
std::optional<T> parseInteger(std::string_view s) {
    // from_chars takes a minus but not a plus, so the plus is removed here. "+-5" must be refused
    // explicitly, or it would then read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // The whole text has to be consumed: "80x" stops early and is refused, and a value too large
    // for T comes back as an error.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Unreadable text counts as 0 here; readsAsValue is what tells a real 0 from a failure.
double parseNumber(std::string_view s) { return text::decimal(s).value_or(0); }

// The first suffix that fits is taken, so "b" must come after the longer ones: tried first, it
// would cut "2gb" to "2g". The suffixes are lower case and compared exactly, so callers pass
// lowered text.
constexpr std::pair<std::string_view, double> valueSuffixes[] = {
    {"tb", 1e12}, {"gb", 1e9}, {"mb", 1e6}, {"kb", 1e3}, {"w", 1}, {"%", 1}, {"b", 1},
};

// Whether a lower-cased token is a comparison, by the same expression users read in the help.
bool isComparison(const std::string& low) {
    // Compiled on the first call and shared afterwards. If compiling fails the pointer stays null,
    // and no token is taken for a comparison.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString(u"^(cpu|memory|mem|gpu|power|disk|net)(>=|<=|>|<|=)(.+)$"), 0,
            parseError, status));
        if (U_FAILURE(status)) p.reset();
        return p;
    }();
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it is declared first and outlives
    // the matcher.
    icu::UnicodeString input = fromUtf8(low);
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
    if (U_FAILURE(status) || !m) return false;
    bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

double processQuantity(const std::string& field, const ProcessSample& p) {
    if (field == "cpu") return p.cpu;
    if (field == "memory" || field == "mem") return static_cast<double>(p.memory);
    if (field == "gpu") return p.gpu;
    if (field == "power") return p.powerW;
    if (field == "disk") return p.diskReadBps + p.diskWriteBps;
    if (field == "net") return p.netInBps + p.netOutBps;
    return 0;
}

double groupQuantity(const std::string& field, const AppGroup& g) {
    if (field == "cpu") return g.cpu();
    if (field == "memory" || field == "mem") return static_cast<double>(g.memory());
    if (field == "gpu") return g.gpu();
    if (field == "power") return g.powerW();
    if (field == "disk") return g.diskReadBps() + g.diskWriteBps();
    if (field == "net") return g.netInBps() + g.netOutBps();
    return 0;
}

bool compare(double q, const std::string& op, double v) {
    if (op == ">") return q > v;
    if (op == "<") return q < v;
    if (op == ">=") return q >= v;
    if (op == "<=") return q <= v;
    // Equality allows for fractions, since measured values are seldom whole: "cpu=12" accepts 11.6
    // (0.4 away) but not 12.5.
    if (op == "=") return std::abs(q - v) < 0.5;
    return false;
}

bool listsPort(const PortsMap& ports, int32_t pid, int64_t port) {
    auto it = ports.find(pid);
    if (it == ports.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](int p) { return p == port; });
}

}  // namespace

// The pattern is compiled once per query; matching goes through one matcher, guarded
// so that a query may be shared between threads.
class FilterQuery::Regex {
public:
    // Returns null if any step fails, which makes classify treat the token as plain text. The step
    // limit is set once on the matcher and holds for its later searches.
    static std::shared_ptr<const Regex> compile(std::string_view pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            fromUtf8(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
        if (U_FAILURE(status) || !compiled) return nullptr;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
        if (U_FAILURE(status) || !matcher) return nullptr;
        matcher->setTimeLimit(kRegexStepLimit, status);
        if (U_FAILURE(status)) return nullptr;
        auto re = std::make_shared<Regex>();
        re->pattern_ = std::move(compiled);
        re->matcher_ = std::move(matcher);
        return re;
    }

    // A match anywhere in `input`; a match that runs out of time is no match.
    bool find(const icu::UnicodeString& input) const {
        // A matcher carries the state of its search, so two threads must not use it at once; the
        // lock covers both resets as well as the search.
        std::lock_guard<std::mutex> lock(mutex_);
        matcher_->reset(input);
        UErrorCode status = U_ZERO_ERROR;
        bool found = matcher_->find(0, status);
        matcher_->reset(empty_);  // the matcher keeps no reference to `input`
        return U_SUCCESS(status) && found;
    }

private:
    // The matcher uses the pattern it was made from. Members are destroyed in reverse order, so
    // the pattern has to stay declared before matcher_.
    std::unique_ptr<icu::RegexPattern> pattern_;
    mutable std::mutex mutex_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
    const icu::UnicodeString empty_;
};

namespace {

using Term = FilterQuery::Term;
using Kind = FilterQuery::Term::Kind;

// The keys that take a whole number ("pid:4242", "port:8080"); a process id fits 32 bits.
struct KeyedNumber {
    // The key includes its colon and is matched against the start of the lowered token; `read`
    // gets what follows it.
    std::string_view key;
    Kind kind;
    std::optional<int64_t> (*read)(std::string_view);
    const char* problem;
};
constexpr KeyedNumber keyedNumbers[] = {
    {"pid:", Kind::pid,
     [](std::string_view s) -> std::optional<int64_t> {
         // Reads as 32 bits, then widens, so a number beyond the range of a process id is refused
         // instead of becoming a term that matches nothing.
         if (auto n = parseInteger<int32_t>(s)) return *n;
         return std::nullopt;
     },
     "a process id is a whole number"},
    {"port:", Kind::port, parseInteger<int64_t>, "a port is a whole number"},
};

// Classifies one token. A token meant as a regular expression, a comparison or a keyed
// number that cannot be read as one still becomes a term (plain text, or a comparison
// with 0), as the language defines; `problem` then says what could not be read.
Term classify(const std::string& token, std::string* problem = nullptr) {
    // The constructor passes no `problem`, so the message is dropped and only the fallback term
    // remains.
    auto unreadable = [&](std::string why) {
        if (problem) *problem = "\u201c" + token + "\u201d: " + std::move(why);
    };
    // Tested before lowercasing, because case matters in a pattern: \S and \s are opposites. The
    // size test leaves "//", which has no pattern inside, to the plain-text case.
    if (token.size() > 2 && token.front() == '/' && token.back() == '/') {
        std::string pattern = token.substr(1, token.size() - 2);
        if (auto re = FilterQuery::Regex::compile(pattern)) {
            Term t;
            t.kind = Kind::regex;
            t.text = std::move(pattern);
            t.regex = std::move(re);
            return t;
        }
        // Control falls through from here, so "/(/" ends up as a text term that searches for those
        // three characters.
        unreadable("not a valid regular expression");
    }
    const std::string low = lower(token);
    Term t;
    if (low == "is:suspended") {
        t.kind = Kind::suspended;
        return t;
    }
    if (low == "is:new") {
        t.kind = Kind::isNew;
        return t;
    }
    if (low.starts_with("user:")) {
        t.kind = Kind::user;
        t.text = low.substr(5);
        return t;
    }
    // At most one key can fit. If its number cannot be read the loop ends, and "port:abc" goes on
    // to become plain text.
    for (const auto& keyed : keyedNumbers) {
        if (!low.starts_with(keyed.key)) continue;
        if (auto n = keyed.read(std::string_view(low).substr(keyed.key.size()))) {
            t.kind = keyed.kind;
            t.number = *n;
            return t;
        }
        unreadable(keyed.problem);
        break;
    }
    if (isComparison(low)) {
        // The field names hold no operator characters, so the first operator
        // character ends the field; a two-character operator wins over its prefix.
        size_t at = low.find_first_of("<>=");
        // For "mem>=2gb" the operator is at 3 and 2 long, which gives field "mem", op ">=" and
        // value "2gb", or 2e9. A leading "=" is always a one-character operator, so "cpu==5" has
        // the value "=5". isComparison has already ensured that an operator exists.
        size_t len = (low[at] != '=' && at + 1 < low.size() && low[at + 1] == '=') ? 2 : 1;
        t.kind = Kind::compare;
        t.text = low.substr(0, at);
        t.op = low.substr(at, len);
        const std::string_view value = std::string_view(low).substr(at + len);
        t.value = FilterQuery::parseValue(value);
        if (!FilterQuery::readsAsValue(value))
            unreadable("\u201c" + std::string(value) +
                       "\u201d is not a number (with tb, gb, mb, kb, w, % or b after it)");
        return t;
    }
    t.kind = Kind::text;
    t.text = low;
    return t;
}

// Tests terms for one matches call. It keeps a reference to the ports map, which must outlive it,
// and lazily caches the current time.
class Matcher {
public:
    explicit Matcher(const PortsMap& ports) : ports_(ports) {}

    bool process(const Term& t, const ProcessSample& p, std::string_view appName) {
        switch (t.kind) {
            case Kind::text: {
                if (containsLowered(appName, t.text) || containsLowered(p.name, t.text) ||
                    containsLowered(p.path, t.text))
                    return true;
                // A text term that reads as a positive number may also name a port or a process:
                // "8080" finds the process listed with port 8080 or having pid 8080, even if no
                // name contains it.
                auto n = parseInteger<int64_t>(t.text);
                return n && *n > 0 && (listsPort(ports_, p.pid, *n) || *n == p.pid);
            }
            case Kind::regex: {
                std::string joined;
                joined.reserve(appName.size() + p.name.size() + p.path.size() + 2);
                // App name, process name and path form one string, so a pattern can span them; ^
                // anchors at the app name and $ at the end of the path.
                joined.append(appName).append(" ").append(p.name).append(" ").append(p.path);
                return t.regex && t.regex->find(fromUtf8(joined));
            }
            case Kind::compare:
                return compare(processQuantity(t.text, p), t.op, t.value);
            case Kind::user:
                // The term's text was lowered by classify, so only the process side needs
                // lowering. The whole name must be equal, not just a part.
                return lower(p.user) == t.text;
            case Kind::pid:
                return p.pid == t.number;
            case Kind::port:
                return listsPort(ports_, p.pid, t.number);
            case Kind::suspended:
                return p.suspended;
            case Kind::isNew:
                return p.isNew(now());
        }
        return false;
    }

    bool app(const Term& t, const AppGroup& g) {
        switch (t.kind) {
            case Kind::compare:
                // Compares the group's own figure, so an app can pass "cpu>50" though none of its
                // processes would alone.
                return compare(groupQuantity(t.text, g), t.op, t.value);
            case Kind::suspended:
                return std::any_of(g.processes.begin(), g.processes.end(),
                                   [](const ProcessSample& p) { return p.suspended; });
            case Kind::isNew:
                return std::any_of(g.processes.begin(), g.processes.end(),
                                   [&](const ProcessSample& p) { return p.isNew(now()); });
            default:
                // One matching process is enough for a term, and different terms may be met by
                // different processes: "user:root port:80" accepts an app where one process runs
                // as root and another has the port.
                return std::any_of(g.processes.begin(), g.processes.end(),
                                   [&](const ProcessSample& p) { return process(t, p, g.name); });
        }
    }

private:
    Instant now() {
        // The clock is read at most once per Matcher, and only if an is:new term needs it, so all
        // processes of an app are judged against the same instant.
        if (!now_) now_ = currentInstant();
        return *now_;
    }

    const PortsMap& ports_;
    std::optional<Instant> now_;
};

}  // namespace

FilterQuery::FilterQuery(std::string_view text) {
    for (const auto& token : tokenize(text)) terms.push_back(classify(token));
}

std::vector<std::string> FilterQuery::tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    bool withinSlashes = false;
    for (char c : text) {
        // Spaces between two slashes do not split: "/foo bar/ cpu>5" gives "/foo bar/" and
        // "cpu>5". With an odd number of slashes the rest stays together, so "/usr cpu>5" is a
        // single token.
        if (c == '/') {
            withinSlashes = !withinSlashes;
            current += c;
        } else if (c == ' ' && !withinSlashes) {
            if (!current.empty()) tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next token
            // is collected.
            current.clear();
            withinSlashes = false;
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::vector<std::string> FilterQuery::unreadableTerms(std::string_view text) {
    std::vector<std::string> problems;
    for (const auto& token : tokenize(text)) {
        std::string problem;
        // Only the message is wanted, so the returned term is discarded. Going through classify
        // keeps the messages in step with the terms the constructor builds.
        classify(token, &problem);
        if (!problem.empty()) problems.push_back(std::move(problem));
    }
    return problems;
}

// Strips one suffix by the same rule as parseValue; the two must stay alike, or a value could be
// reported as unreadable and still be used, or the reverse.
bool FilterQuery::readsAsValue(std::string_view text) {
    for (const auto& [suffix, factor] : valueSuffixes) {
        if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
            text.remove_suffix(suffix.size());
            break;
        }
    }
    return text::decimal(text).has_value();
}

double FilterQuery::parseValue(std::string_view text) {
    for (const auto& [suffix, factor] : valueSuffixes) {
        // "1.5gb" matches "gb", leaving "1.5" times 1e9, or 1.5e9; "50%" has factor 1 and gives
        // 50.
        if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix)
            return parseNumber(text.substr(0, text.size() - suffix.size())) * factor;
    }
    return parseNumber(text);
}

bool FilterQuery::matches(const ProcessSample& process, std::string_view appName,
                          const PortsMap& ports) const {
    Matcher m(ports);
    // With no terms nothing can fail, so an empty query matches every process.
    for (const auto& t : terms)
        if (!m.process(t, process, appName)) return false;
    return true;
}

bool FilterQuery::matches(const AppGroup& app, const PortsMap& ports) const {
    if (terms.empty()) return true;
    // Without this an app with no processes could still pass a comparison such as "cpu<5", which
    // looks only at the group's figures.
    if (app.processes.empty()) return false;
    Matcher m(ports);
    for (const auto& t : terms)
        if (!m.app(t, app)) return false;
    return true;
}

bool FilterQuery::needsRates() const {
    // Every compared field except memory counts as needing rates, cpu, gpu and power included.
    for (const auto& t : terms)
        if (t.kind == Term::Kind::compare && t.text != "memory" && t.text != "mem") return true;
    return false;
}

bool FilterQuery::needsPorts() const {
    for (const auto& t : terms) {
        if (t.kind == Term::Kind::port) return true;
        // A text term made only of digits may be a port number, which Matcher::process looks up.
        // "8080" therefore needs the ports, while "node8" does not.
        if (t.kind == Term::Kind::text && !t.text.empty() &&
            t.text.find_first_not_of("0123456789") == std::string::npos)
            return true;
    }
    return false;
}

}  // namespace velko
