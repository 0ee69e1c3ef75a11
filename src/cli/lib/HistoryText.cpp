/*
 * Converts typed times to instants and turns history rows into terminal text. parseTime reads its
 * input from the front: the helpers digits and take each consume a piece of the same string_view,
 * and whatever is left at the end makes the text invalid. historySpan builds on parseTime and
 * fills in defaults. sparkline and topAppsTable are independent of it and work on rows already
 * fetched.
 */
#include "HistoryText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "velko/Format.hpp"

namespace velko::cli {
namespace {

// Exactly `count` digits at the front of `s`; advances `s` past them.
std::optional<int> digits(std::string_view& s, size_t count) {
    if (s.size() < count) return std::nullopt;
    // from_chars would take a minus sign as part of the field ("T-1:30").
    for (size_t i = 0; i < count; ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + count, value);
    if (ec != std::errc() || end != s.data() + count) return std::nullopt;
    s.remove_prefix(count);
    return value;
}

// A failed take consumes nothing, so alternatives such as 'T' or a space can be tried one after
// the other at the same place.
bool take(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<Instant> parseTime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The search starts at index 1 so that the minus of negative seconds ("-5") is not read as a
    // date's separator. Text with a later dash goes to the date branch.
    if (text.find('-', 1) == std::string_view::npos) {
        double seconds = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                         std::chars_format::fixed);
        // Beyond the year 9999 no date can be written for it (and no clock reaches it).
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
            std::fabs(seconds) > 253402300799.0)
            return std::nullopt;
        return seconds;
    }
    std::string_view s = text;
    std::tm tm{};
    auto year = digits(s, 4);
    if (!year || !take(s, '-')) return std::nullopt;
    auto month = digits(s, 2);
    if (!month || !take(s, '-')) return std::nullopt;
    auto day = digits(s, 2);
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    double fraction = 0;
    // The time is optional: `tm` starts zeroed, so a date alone means midnight.
    if (take(s, 'T') || take(s, ' ')) {
        auto hour = digits(s, 2);
        if (!hour || !take(s, ':')) return std::nullopt;
        auto minute = digits(s, 2);
        if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
        tm.tm_hour = *hour;
        tm.tm_min = *minute;
        if (take(s, ':')) {
            auto second = digits(s, 2);
            // 60 is let through for a leap second; the conversion below carries it over, so
            // 14:05:60 becomes 14:06:00.
            if (!second || *second > 60) return std::nullopt;
            tm.tm_sec = *second;
            // ISO 8601 allows a comma as well as a point before the fraction. It is kept apart
            // because `tm` holds whole seconds, and is added to the result at the end.
            if (take(s, '.') || take(s, ',')) {
                size_t n = 0;
                while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
                if (n == 0) return std::nullopt;
                fraction = std::stod("0." + std::string(s.substr(0, n)));
                s.remove_prefix(n);
            }
        }
    }
    // Empty means no zone was written (local time), which differs from 0, meaning UTC.
    std::optional<int> offset;  // seconds east of UTC
    if (take(s, 'Z') || take(s, 'z')) {
        offset = 0;
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        auto oh = digits(s, 2);
        if (!oh) return std::nullopt;
        // The result is ignored because the colon is optional: "+01:00" and "+0100" both give
        // 3600.
        take(s, ':');
        auto om = digits(s, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600 + *om * 60);
    }
    if (!s.empty()) return std::nullopt;
    time_t t;
    if (offset) {
        // timegm reads the fields as UTC, so the offset comes off: 14:05+01:00 is 13:05 UTC.
        t = timegm(&tm) - *offset;
    } else {
        // A negative tm_isdst has mktime work out whether daylight saving applies on that date;
        // the zeroed field would claim standard time.
        tm.tm_isdst = -1;
        t = std::mktime(&tm);
    }
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<Instant>(t) + fraction;
}

std::string sparkline(const std::vector<HistoryPoint>& points, size_t width) {
    static const char* const blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    std::vector<double> cells;
    const size_t n = points.size();
    const size_t count = std::min(n, width);
    for (size_t c = 0; c < count; ++c) {
        // Integer bounds split the points into adjoining ranges with no gap or overlap: 10 points
        // in 4 cells give 0-2, 2-5, 5-7 and 7-10, the end excluded. A cell is the mean of its
        // range.
        size_t from = c * n / count, to = std::max(from + 1, (c + 1) * n / count);
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += points[i].value;
        cells.push_back(sum / static_cast<double>(to - from));
    }
    // No points or a width of 0 leaves no cells, and the minimum and maximum below could not be
    // dereferenced.
    if (cells.empty()) return "";
    auto [lo, hi] = std::minmax_element(cells.begin(), cells.end());
    std::string out;
    for (double v : cells) {
        // Scales to 0-7 and rounds: between 10 and 20, a value of 15 gives 0.5 * 7 + 0.5 = 4, the
        // fifth block. A flat series skips the division by zero.
        int level = *hi > *lo ? static_cast<int>((v - *lo) / (*hi - *lo) * 7.0 + 0.5) : 0;
        out += blocks[std::clamp(level, 0, 7)];
    }
    return out;
}

std::pair<Instant, Instant> historySpan(const std::string& from, const std::string& to,
                                        Instant now) {
    // Text that parseTime rejects gets the same default as an option left out, so a bad value has
    // to be reported before this.
    const Instant start = from.empty() ? now - 86400 : parseTime(from).value_or(now - 86400);
    const Instant end = to.empty() ? now : parseTime(to).value_or(now);
    return {start, end};
}

std::string topAppsTable(const std::vector<AppUsageRow>& rows) {
    std::string out;
    // 3 is the length of the "APP" heading, so the header still lines up when the names are
    // shorter.
    size_t nameWidth = 3;
    for (const auto& r : rows) nameWidth = std::max(nameWidth, std::min<size_t>(r.app.size(), 32));
    char line[512];
    std::snprintf(line, sizeof line, "%-*s %8s %10s %10s %10s %10s %10s %10s\n",
                  static_cast<int>(nameWidth), "APP", "CPU", "MEMORY", "ENERGY", "DISK W", "DISK R",
                  "NET IN", "NET OUT");
    out += line;
    for (const auto& r : rows) {
        char energy[32];
        std::snprintf(energy, sizeof energy, "%.2f Wh", r.energy);
        // The name width is passed twice: first to pad short names, then as the precision that
        // cuts long ones.
        std::snprintf(line, sizeof line, "%-*.*s %8s %10s %10s %10s %10s %10s %10s\n",
                      static_cast<int>(nameWidth), static_cast<int>(nameWidth), r.app.c_str(),
                      Fmt::percent(r.cpu).c_str(), Fmt::bytes(r.memory).c_str(), energy,
                      Fmt::bytes(r.diskWrite).c_str(), Fmt::bytes(r.diskRead).c_str(),
                      Fmt::bytes(r.netIn).c_str(), Fmt::bytes(r.netOut).c_str());
        out += line;
    }
    return out;
}

}  // namespace velko::cli
