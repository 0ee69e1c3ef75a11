#pragma once
// The filter language of the process and app lists: free text, /regular
// expressions/, comparisons such as cpu>50 or mem>2gb, and the keyed terms user:,
// pid:, port:, is:suspended and is:new. A query is parsed once; a process or an app
// matches when it satisfies every term.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Models.hpp"

namespace velko {

// Listening ports per process id, built by the caller from the descriptor reader.
using PortsMap = std::map<int32_t, std::vector<int>>;

class FilterQuery {
public:
    // A compiled, case-insensitive regular expression (kept out of this header).
    class Regex;

    struct Term {
        enum class Kind { text, regex, compare, user, pid, port, suspended, isNew };

        Kind kind = Kind::text;
        // text: the lower-cased token; regex: the pattern as typed; compare: the field
        // ("cpu", "memory", "mem", "gpu", "power", "disk", "net"); user: the lower-cased name.
        std::string text{};
        std::string op{};                      // compare: ">", "<", ">=", "<=" or "="
        double value = 0;                      // compare: the value in the field's own unit
        int64_t number = 0;                    // pid, port
        std::shared_ptr<const Regex> regex{};  // regex: compiled once per query
    };

    FilterQuery() = default;
    // Parses a query text; never fails.
    explicit FilterQuery(std::string_view text);

    bool isEmpty() const { return terms.empty(); }
    // Does any term compare a rate (CPU, GPU, power, disk, network), which needs two
    // samples to mean anything?
    bool needsRates() const;
    // Does any term look at listening ports (port:N, or a bare number that may be one)?
    bool needsPorts() const;

    // Does one process, shown under `appName`, satisfy every term?
    bool matches(const ProcessSample& process, std::string_view appName,
                 const PortsMap& ports = {}) const;
    // Does one app satisfy every term? An app without processes matches no term.
    bool matches(const AppGroup& app, const PortsMap& ports = {}) const;

    // A comparison value: an optional unit suffix (tb, gb, mb, kb decimal; w, %, b
    // as 1) after a decimal number; 0 when the number is unreadable.
    static double parseValue(std::string_view text);
    // Whether a comparison value reads as a number (with an optional unit suffix).
    static bool readsAsValue(std::string_view text);
    // What in a query text could not be read as meant, one sentence per term that
    // names it: a /regular expression/ that does not compile, a comparison whose
    // value is not a number, pid: or port: without a whole number. Such terms still
    // match as the language defines (as text, or against 0); a caller that wants to
    // tell the user asks here.
    static std::vector<std::string> unreadableTerms(std::string_view text);
    // The tokens of a query: split at spaces, except between slashes.
    static std::vector<std::string> tokenize(std::string_view text);

    std::vector<Term> terms;
};

}  // namespace velko
