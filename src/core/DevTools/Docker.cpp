/*
 * Reads containers and disk use from the `docker` command line and turns the text it prints into
 * records. The fetching functions run the client through Shell and hand its output to separate
 * parsers that work on text alone, so the parsers can be used without Docker. Rows arrive as one
 * JSON object per line, and unusable lines or fields become skipped rows, empty texts or zeros
 * instead of errors. `listing` is the path that also reports why Docker could not be read, while
 * `containers` and `diskUse` simply return nothing on failure. `action` is the one function here
 * that changes a container, and it accepts only the verbs that `actions` lists.
 */
#include "velko/Docker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "DevToolsText.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"
#include "velko/Shell.hpp"

namespace velko {

VELKO_RECORD(Container, VELKO_KEY(id), VELKO_KEY(name), VELKO_KEY(image), VELKO_KEY(status),
             VELKO_KEY(state), VELKO_KEY(ports), VELKO_KEY(project), VELKO_KEY(cpu),
             VELKO_KEY(memory), VELKO_KEY(memoryLimit), VELKO_KEY(memoryPercent))
VELKO_RECORD(DockerDiskUse, VELKO_KEY(type), VELKO_KEY(total), VELKO_KEY(active), VELKO_KEY(size),
             VELKO_KEY(reclaimable))

namespace Docker {
namespace {

using devtools::textField;

// Both limits are in seconds. `listing` makes up to three calls under this one, one after the
// other, so it can take about three times as long in the worst case.
constexpr double listTimeout = 15.0;
constexpr double actionTimeout = 60.0;

// Tried as suffixes in this order, so "MiB" is never read as "B".
constexpr std::array<std::pair<std::string_view, double>, 10> sizeUnits{{
    {"TiB", 1099511627776.0},
    {"GiB", 1073741824.0},
    {"MiB", 1048576.0},
    {"KiB", 1024.0},
    {"TB", 1e12},
    {"GB", 1e9},
    {"MB", 1e6},
    {"kB", 1e3},
    {"KB", 1e3},
    {"B", 1.0},
}};

// "0.45%" → 0.45; a placeholder such as "--" → 0.
double percentText(std::string text) {
    // The sign is removed wherever it stands, then the rest must be a whole decimal number: "--"
    // fails that test and ends as 0.
    text.erase(std::remove(text.begin(), text.end(), '%'), text.end());
    auto value = devtools::decimal(devtools::trimBlanks(text));
    if (!value || !std::isfinite(*value)) return 0;
    return *value;
}

// A whole number the client printed either as a JSON number or as a text.
int64_t wholeNumber(const nlohmann::json& row, const char* key) {
    // `row` has to be an object; the rows from `jsonLines` are. A missing key counts as 0.
    auto it = row.find(key);
    if (it == row.end()) return 0;
    // A JSON number is turned back into text so both forms share one check: 5 and "5" both give 5,
    // while 5.0 is dumped as "5.0" and gives 0 because of the point. A null becomes "null" and
    // also ends as 0.
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // Parse the sign with the digits so the most negative value still fits.
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    auto [end, ec] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // A number too large for 64 bits sets `ec` and gives 0, not a clamped value.
    if (ec != std::errc{} || end != signedText.data() + signedText.size()) return 0;
    return value;
}

}  // namespace

// The complete list of verbs that `action` lets through. Adding one here is enough to make it
// runnable with a container as its single argument.
const std::vector<std::string>& actions() {
    static const std::vector<std::string> verbs{"start",   "stop", "restart", "pause",
                                                "unpause", "kill", "rm"};
    return verbs;
}

bool available() { return Shell::which("docker").has_value(); }

// Parsing with exceptions off marks a bad line as discarded, so a warning mixed into the output
// costs that line and not the whole listing. Callers can rely on each returned value being an
// object.
std::vector<nlohmann::json> jsonLines(std::string_view text) {
    std::vector<nlohmann::json> out;
    for (auto line : devtools::nonEmptyLines(text)) {
        auto value =
            nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded() && value.is_object()) out.push_back(std::move(value));
    }
    return out;
}

// Reads sizes with binary or decimal units: "1.5GiB" gives 1.5 × 1073741824 = 1610612736, and
// "1.5kB" gives 1500. A text without a known suffix is taken as plain bytes, and the match is
// case-sensitive. Text that is no number gives 0, which callers can't tell from a real zero.
uint64_t parseSize(std::string_view text) {
    text = devtools::trimBlanks(text);
    double multiplier = 1.0;
    for (const auto& [suffix, factor] : sizeUnits) {
        if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
            text.remove_suffix(suffix.size());
            multiplier = factor;
            break;
        }
    }
    // Trimmed a second time because removing the suffix can leave a blank, as in "12 MB".
    auto number = devtools::decimal(devtools::trimBlanks(text));
    if (!number) return 0;
    double bytes = std::trunc(*number * multiplier);
    // The upper bound is 2 to the power 64. Converting a double outside the range of uint64_t is
    // undefined behaviour, so such values have to be turned away before the cast.
    if (!std::isfinite(bytes) || bytes < 0 || bytes >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(bytes);
}

// Labels come as one comma-separated text of key=value pairs.
// "a=1,com.docker.compose.project=shop" gives "shop"; the first match wins, and no match gives an
// empty text.
std::string composeProject(std::string_view labels) {
    constexpr std::string_view prefix = "com.docker.compose.project=";
    for (auto piece : devtools::splitAt(labels, ',')) {
        if (piece.substr(0, prefix.size()) == prefix)
            return std::string(piece.substr(prefix.size()));
    }
    return {};
}

// Joins two listings by container name: "Names" in the first must equal "Name" in the second. The
// first decides which containers appear and in what order. A container without a stats row, such
// as a stopped one, keeps zeros for its usage, and a stats row without a container is ignored.
std::vector<Container> parseContainers(std::string_view listing, std::string_view stats) {
    std::map<std::string, nlohmann::json> statsByName;
    for (auto& row : jsonLines(stats)) {
        auto name = devtools::optionalText(row, "Name");
        if (!name) continue;
        statsByName[*name] = std::move(row);  // a later row replaces an earlier one
    }
    // A named object that outlives the loop, because `st` below is a reference that may point to
    // it.
    const nlohmann::json noStats = nlohmann::json::object();
    std::vector<Container> out;
    for (const auto& row : jsonLines(listing)) {
        Container c;
        c.name = textField(row, "Names");
        auto found = statsByName.find(c.name);
        const nlohmann::json& st = found == statsByName.end() ? noStats : found->second;
        c.project = composeProject(textField(row, "Labels"));
        // A row without an ID is identified by its name, so `name` must be filled first.
        c.id = textField(row, "ID", c.name);
        c.image = textField(row, "Image");
        c.status = textField(row, "Status");
        c.state = textField(row, "State");
        c.ports = textField(row, "Ports");
        c.cpu = percentText(textField(st, "CPUPerc", "0"));
        c.memoryPercent = percentText(textField(st, "MemPerc", "0"));
        // Kept in a variable because `pieces` holds views into it. "12MiB / 2GiB" splits into
        // "12MiB " and " 2GiB", which `parseSize` trims and reads as 12582912 and 2147483648.
        std::string usageText = textField(st, "MemUsage");
        auto pieces = devtools::splitAt(usageText, '/');
        // `splitAt` returns at least one piece even for an empty text, so index 0 exists; only the
        // limit needs a check.
        c.memory = parseSize(pieces[0]);
        c.memoryLimit = pieces.size() > 1 ? parseSize(pieces[1]) : 0;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<DockerDiskUse> parseDiskUse(std::string_view text) {
    std::vector<DockerDiskUse> out;
    for (const auto& row : jsonLines(text)) {
        DockerDiskUse d;
        d.type = textField(row, "Type");
        d.total = wholeNumber(row, "TotalCount");
        d.active = wholeNumber(row, "Active");
        d.size = textField(row, "Size");
        d.reclaimable = textField(row, "Reclaimable");
        out.push_back(std::move(d));
    }
    return out;
}

// Without a listing there is nothing to show, but failed stats only cost the usage figures: an
// empty stats text leaves them at 0.
std::vector<Container> containers() {
    auto listing = Shell::run("docker", {"ps", "-a", "--no-trunc", "--format", "{{json .}}"},
                              listTimeout, false, std::nullopt);
    if (!listing) return {};
    auto stats = Shell::run("docker", {"stats", "--no-stream", "--format", "{{json .}}"},
                            listTimeout, false, std::nullopt);
    return parseContainers(*listing, stats.value_or(std::string{}));
}

// Maps full container ids to names from lines of "id, tab, names". A line is dropped unless the id
// is at least 12 lower-case hex digits and the name is 1 to 255 bytes without control characters.
std::map<std::string, std::string> parseContainerNames(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto line : devtools::nonEmptyLines(text)) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view id = devtools::trimBlanks(line.substr(0, tab));
        std::string_view names = devtools::trimBlanks(line.substr(tab + 1));
        // Where several names are separated by commas, the first is used; without a comma, find
        // gives npos and the whole text is kept.
        std::string_view name = devtools::trimBlanks(names.substr(0, names.find(',')));
        const bool hex = id.size() >= 12 && std::all_of(id.begin(), id.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        const bool printable = !name.empty() && name.size() <= 255 &&
                               std::none_of(name.begin(), name.end(), [](char c) {
                                   // The cast matters where char is signed: bytes of 0x80 and
                                   // above, as in UTF-8 names, would otherwise be negative and be
                                   // refused as control characters.
                                   return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                               });
        // emplace leaves an existing entry alone, so the first line for an id wins.
        if (hex && printable) out.emplace(std::string(id), std::string(name));
    }
    return out;
}

// `client` is the program to run, so a command line other than `docker` can be asked if it takes
// the same arguments. The tab in the format is what `parseContainerNames` splits on.
std::map<std::string, std::string> containerNames(const std::string& client, double timeout) {
    auto output = Shell::run(client, {"ps", "-a", "--no-trunc", "--format", "{{.ID}}\t{{.Names}}"},
                             timeout, false, std::nullopt);
    if (!output) return {};
    return parseContainerNames(*output);
}

std::vector<DockerDiskUse> diskUse() {
    auto output = Shell::run("docker", {"system", "df", "--format", "{{json .}}"}, listTimeout,
                             false, std::nullopt);
    if (!output) return {};
    return parseDiskUse(*output);
}

// Like `containers` plus `diskUse`, but a failure of the first listing is explained in `reason`.
// Failing stats or disk use do not make the result unavailable; they leave zeros or an empty list.
Listing listing() {
    Listing out;
    if (!available()) {
        out.available = false;
        out.reason = "Docker is not installed.";
        return out;
    }
    // runWithStatus is used here because the exit status and the client's own message are needed
    // for the reason.
    const auto ps = Shell::runWithStatus(
        "docker", {"ps", "-a", "--no-trunc", "--format", "{{json .}}"}, listTimeout);
    if (ps.status != 0) {
        out.available = false;
        if (ps.status == -2) {
            out.reason = "Docker did not answer within " +
                         std::to_string(static_cast<int>(listTimeout)) + " s.";
        } else {
            std::string why;
            // Takes the first line with visible text. A line of blanks passes `nonEmptyLines` but
            // is empty once trimmed, so the loop goes on past it.
            for (auto line : devtools::nonEmptyLines(ps.output)) {
                why = std::string(devtools::trimBlanks(line));
                if (!why.empty()) break;
            }
            if (why.empty()) why = "the client exited with status " + std::to_string(ps.status);
            out.reason = "Docker is not answering: " + why;
            // Closes the sentence unless the client's message already ends in a point or a
            // question mark.
            if (out.reason.back() != '.' && out.reason.back() != '?') out.reason += '.';
        }
        return out;
    }
    // The listing is JSON lines; a warning the client adds on standard error is not.
    auto stats = Shell::run("docker", {"stats", "--no-stream", "--format", "{{json .}}"},
                            listTimeout, false, std::nullopt);
    out.containers = parseContainers(ps.output, stats.value_or(std::string{}));
    out.diskUse = diskUse();
    return out;
}

// `reason` is written only when Docker is unavailable, so readers must not expect the key
// otherwise.
void to_json(nlohmann::json& j, const Listing& l) {
    j = {{"available", l.available}, {"containers", l.containers}, {"diskUse", l.diskUse}};
    if (!l.available) j["reason"] = l.reason;
}

// Returns false without running anything for a verb outside the list or an unusable target. A
// target with a leading '-' would be read by the client as an option instead of a container.
bool action(const std::string& verb, const std::string& target) {
    const auto& verbs = actions();
    if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) return false;
    if (target.empty() || target.front() == '-') return false;
    return Shell::run("docker", {verb, target}, actionTimeout, false, std::nullopt).has_value();
}

}  // namespace Docker
}  // namespace velko

VELKO_RECORD_HASH(velko::Container)
VELKO_RECORD_HASH(velko::DockerDiskUse)
