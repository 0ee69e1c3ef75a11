// Small helpers of the agents unit: paths, local days, dates and plan names.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Agents/AgentsInternal.hpp"
#include "velko/Paths.hpp"

namespace velko::agents {

std::string homeOr(const std::string& home) { return home.empty() ? paths::homeDirectory() : home; }

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

LocalDay localDay(Instant now) {
    LocalDay d;
    time_t t = static_cast<time_t>(std::floor(now));
    tm lt{};
    if (!localtime_r(&t, &lt)) return d;
    d.year = lt.tm_year + 1900;
    d.month = lt.tm_mon + 1;
    d.day = lt.tm_mday;
    lt.tm_hour = 0;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    lt.tm_isdst = -1;  // let the zone decide whether midnight is in summer time
    d.start = static_cast<Instant>(mktime(&lt));
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02d-%02d", d.year, d.month, d.day);
    d.key = key;
    return d;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool digits(int n, int& out) {
        if (i + static_cast<size_t>(n) > s.size()) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + static_cast<size_t>(k)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += static_cast<size_t>(n);
        out = v;
        return true;
    }
    bool lit(char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    bool litEither(char a, char b) { return lit(a) || lit(b); }
};

}  // namespace

std::optional<Instant> parseInternetDate(std::string_view text, bool fraction) {
    Cursor c{text};
    int y, mo, d, h, mi, se;
    if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d) ||
        !c.litEither('T', 't') || !c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) ||
        !c.lit(':') || !c.digits(2, se))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
    if (d > monthDays[mo - 1] + (mo == 2 && leapYear(y) ? 1 : 0)) return std::nullopt;
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    double frac = 0;
    if (c.lit('.')) {
        if (!fraction) return std::nullopt;
        // Up to nanoseconds are kept; further digits are read and dropped.
        int64_t digits = 0, scale = 1;
        size_t start = c.i;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            if (scale < 1'000'000'000) {
                digits = digits * 10 + (text[c.i] - '0');
                scale *= 10;
            }
            ++c.i;
        }
        if (c.i == start) return std::nullopt;
        frac = static_cast<double>(digits) / static_cast<double>(scale);
    } else if (fraction) {
        return std::nullopt;
    }
    int offset = 0;
    if (c.litEither('Z', 'z')) {
        offset = 0;
    } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
        int sign = text[c.i] == '-' ? -1 : 1;
        ++c.i;
        int oh, om;
        if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (c.i != text.size()) return std::nullopt;
    int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    double secs = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se - offset);
    return secs + frac;
}

std::string capitalized(std::string_view text) {
    std::string out(text);
    bool wordStart = true;
    for (char& ch : out) {
        auto u = static_cast<unsigned char>(ch);
        if (std::isspace(u)) {
            wordStart = true;
            continue;
        }
        ch = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        wordStart = false;
    }
    return out;
}

}  // namespace velko::agents
