// The JSON API of velko serve: the same documents the velko command prints under
// --json, computed from the sampler's latest results, and 400 with the reason for a
// parameter that cannot be taken as written.

#include <charconv>
#include <cmath>
#include <string>

#include "velko/Agents.hpp"
#include "velko/History.hpp"
#include "velko/Json.hpp"
#include "velko/Queries.hpp"
#include "velko/Serve.hpp"

namespace velko::serve {
namespace {

// Answers the JSON requests by checking the query parameters, running a query on the given State
// or history store, and wrapping the result as a document. Each handler reads its parameters with
// param, returns through refuse at the first problem and through ok otherwise. The handlers keep
// no state of their own, so an answer depends on the arguments and, for history, on the store.
// Filters pass filterProblem before they reach Queries::find.
Answer ok(const nlohmann::json& doc) { return {200, json::document(doc)}; }

Answer refuse(int status, const std::string& reason) {
    nlohmann::json doc = nlohmann::json::object();
    doc["error"] = reason;
    return {status, json::document(doc)};
}

// The single value of a parameter; "" when it is absent. Two values are an error.
std::optional<std::string> param(const Params& params, const std::string& key, std::string& error) {
    auto [from, to] = params.equal_range(key);
    if (from == to) return std::nullopt;
    // Absent and repeated parameters both return nullopt; only the error text tells them apart, so
    // callers must test error before they fall back to a default.
    if (std::next(from) != to) {
        error = "the parameter " + key + " is given more than once";
        return std::nullopt;
    }
    return from->second;
}

bool isUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray
        // continuation byte such as 0x80 gets 0 and is refused.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        // 0xC0 and 0xC1 could only encode ASCII in two bytes, an overlong form that UTF-8 forbids.
        if (len == 2 && c < 0xC2) return false;
        if (len == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one from 0xA0 up encodes
            // a surrogate, U+D800 to U+DFFF.
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
        }
        if (len == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // This rules out overlong 4-byte forms and code points above U+10FFFF, whose encoding
            // is F4 8F BF BF.
            if (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
        }
        i += len;
    }
    return true;
}

std::string metricNames() {
    std::string names;
    for (const auto& m : Metric::all()) names += std::string(names.empty() ? "" : ", ") + m.text();
    return names;
}

// A whole decimal number, as the filter's comparisons read it.
bool isDecimal(std::string_view s) {
    if (s.empty()) return false;
    double v = 0;
    // from_chars also accepts "inf" and "nan", hence the isfinite test; the end test turns down
    // trailing text as in "5x".
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

std::optional<std::string> filterProblem(std::string_view query) {
    if (!isUtf8(query)) return "the filter is not UTF-8 text";
    // The cast matters where char is signed: bytes of multi-byte characters would be negative
    // there and count as below 0x20.
    for (char c : query)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the filter has a control character";
    static const char* const fields[] = {"cpu", "memory", "mem", "gpu", "power", "disk", "net"};
    // Two-character operators come first; otherwise ">=5" would match ">" and leave "=5", which is
    // not a number.
    static const char* const operators[] = {">=", "<=", ">", "<", "="};
    // The bare "b" comes last so that "5gb" loses "gb" as a whole and leaves "5"; trying "b" first
    // would leave "5g".
    static const char* const suffixes[] = {"tb", "gb", "mb", "kb", "w", "%", "b"};
    // A token that starts like a comparison must carry a number: the filter would
    // otherwise compare with 0 and answer a question nobody asked.
    auto comparisonProblem = [&](const std::string& token) -> std::optional<std::string> {
        std::string low;
        for (char c : token) low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        for (const char* field : fields) {
            const std::string_view f = field;
            // A field name without an operator after it, as in "cpufoo", is no comparison and ends
            // in the nullopt below, so it passes as plain text.
            if (!low.starts_with(f)) continue;
            std::string_view rest = std::string_view(low).substr(f.size());
            for (const char* op : operators) {
                if (!rest.starts_with(op)) continue;
                std::string_view value = rest.substr(std::string_view(op).size());
                if (value.empty())
                    return "\"" + token + "\" compares " + std::string(f) + " with nothing";
                for (const char* suffix : suffixes)
                    if (value.ends_with(suffix)) {
                        // Just one suffix is removed. For "mem>gb" nothing is left, and isDecimal
                        // refuses the empty rest.
                        value.remove_suffix(std::string_view(suffix).size());
                        break;
                    }
                if (!isDecimal(value))
                    return "\"" + token + "\" compares " + std::string(f) +
                           " with something that is not a number";
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    for (const std::string& token : FilterQuery::tokenize(query))
        if (auto problem = comparisonProblem(token)) return problem;
    return std::nullopt;
}

Answer status(const State& state) { return ok(Queries::status(state.snapshot)); }

Answer top(const State& state, const Params& params) {
    std::string error;
    auto metricText = param(params, "metric", error);
    // error is shared by both lookups, so it is tested after each one, before a repeated parameter
    // can pass for an absent one.
    if (!error.empty()) return refuse(400, error);
    auto limitText = param(params, "limit", error);
    if (!error.empty()) return refuse(400, error);
    const std::string m = metricText.value_or("cpu");
    auto metric = Metric::fromText(m);
    if (!metric) return refuse(400, "unknown metric \"" + m + "\" (use " + metricNames() + ")");
    int64_t limit = 10;
    if (limitText) {
        const std::string& t = *limitText;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), limit);
        // Text after the digits, a negative number and a value too large for 64 bits are all
        // refused; 0 is accepted.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || limit < 0)
            return refuse(400, "the limit must be a whole number, 0 or more, not \"" + t + "\"");
    }
    return ok(nlohmann::json(Queries::top(state.snapshot, *metric, limit)));
}

Answer find(const State& state, const Params& params) {
    std::string error;
    auto q = param(params, "q", error);
    if (!error.empty()) return refuse(400, error);
    // Only an absent q is refused here; an empty "q=" counts as given and goes on to
    // filterProblem.
    if (!q) return refuse(400, "the filter is missing: give it as q=QUERY");
    if (auto problem = filterProblem(*q)) return refuse(400, *problem);
    return ok(nlohmann::json(Queries::find(state.snapshot, *q, state.ports)));
}

Answer agents(const State& state) { return ok(nlohmann::json(state.agents)); }

Answer historySeries(HistoryStore* store, const Params& params, Instant now) {
    std::string error;
    auto columnText = param(params, "column", error);
    if (!error.empty()) return refuse(400, error);
    auto rangeText = param(params, "range", error);
    if (!error.empty()) return refuse(400, error);
    if (!columnText) return refuse(400, "the column is missing: give it as column=NAME");
    auto column = SystemColumn::fromText(*columnText);
    if (!column) return refuse(400, "unknown column: " + *columnText);
    auto range = HistoryRange::fromText(rangeText.value_or("day"));
    if (!range) return refuse(400, "unknown range: " + *rangeText);
    // The store is looked at last, so a bad parameter gets 400 even while the database is closed;
    // a null store gets the same 503.
    if (!store || !store->isOpen()) return refuse(503, "the history database is not open");
    return ok(nlohmann::json(store->series(*column, *range, now)));
}

}  // namespace velko::serve
