/*
 * Turns measurements, counts and times into short display strings. Sizes and rates are scaled by
 * steps of 1000 and, like the other measurements, printed through fixed, which ignores the locale;
 * number and relative go through ICU and follow one. The atomic settings at the top choose bits or
 * bytes, the temperature scale and how CPU load is expressed, and are read anew on each call. When
 * ICU fails, number falls back to plain digits and relative to an empty string.
 */
#include "velko/Format.hpp"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "platform/System.hpp"
#include "velko/Numbers.hpp"

namespace velko::Fmt {

std::atomic<bool> useBits{false};
std::atomic<bool> fahrenheit{false};
std::atomic<bool> cpuPerMac{false};
// hardware_concurrency may return 0 when the count is unknown; cpu() therefore divides by 1 for
// anything below 2.
std::atomic<int> logicalCores{static_cast<int>(std::thread::hardware_concurrency())};

namespace {

constexpr const char* byteUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
constexpr const char* bitRateUnits[] = {"bps", "Kbps", "Mbps", "Gbps"};
constexpr const char* shortByteUnits[] = {"B", "K", "M", "G"};
constexpr const char* shortBitUnits[] = {"b", "K", "M", "G"};

// "%.Nf" in the "C" locale: to_chars is locale-free and rounds the exact binary value.
std::string fixed(double value, int digits) {
    digits = std::clamp(digits, 0, 20);
    // The longest result has a sign, 309 integer digits, a point and 20 decimals, 331 characters
    // in all.
    std::array<char, 400> buffer;  // the largest double has 309 integer digits
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, digits);
    if (ec != std::errc{}) return "0";
    return std::string(buffer.data(), end);
}

// Sizes and rates count up from zero: negative, undefined and infinite values show as 0.
double nonNegative(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<icu::number::LocalizedNumberFormatter> numberFormatter(const icu::Locale& locale) {
    return icu::number::NumberFormatter::withLocale(locale);
}

std::string formatNumber(const icu::number::LocalizedNumberFormatter& formatter, int64_t n) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = formatter.formatInt(n, status);
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status) || text.isEmpty()) return std::to_string(n);
    return toUtf8(text);
}

// Either pointer may be null if ICU could not create the object; formatRelative checks both and
// returns an empty string.
struct RelativeFormatter {
    std::unique_ptr<icu::RelativeDateTimeFormatter> phrase;
    std::unique_ptr<icu::Calendar> calendar;  // cloned per call; calendars are not shareable
};

RelativeFormatter makeRelativeFormatter(const icu::Locale& locale) {
    RelativeFormatter f;
    UErrorCode status = U_ZERO_ERROR;
    auto phrase = std::make_unique<icu::RelativeDateTimeFormatter>(
        locale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_SUCCESS(status)) f.phrase = std::move(phrase);
    // ICU calls do nothing when handed a status that already failed, so without this reset a
    // missing phrase formatter would cost the calendar too.
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, status));
    if (U_SUCCESS(status)) f.calendar = std::move(calendar);
    return f;
}

// The largest calendar unit in which `date` differs from `now`, counted in local time.
std::string formatRelative(const RelativeFormatter& f, Instant date, Instant now) {
    if (!f.phrase || !f.calendar || !std::isfinite(date) || !std::isfinite(now)) return {};
    std::unique_ptr<icu::Calendar> calendar(f.calendar->clone());
    if (!calendar) return {};
    UErrorCode status = U_ZERO_ERROR;
    // Instants are in seconds and ICU dates in milliseconds, hence the factor of 1000.
    calendar->setTime(now * 1000.0, status);
    struct Step {
        UCalendarDateFields field;
        URelativeDateTimeUnit unit;
    };
    static constexpr Step steps[] = {
        {UCAL_YEAR, UDAT_REL_UNIT_YEAR},         {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
        {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK}, {UCAL_DATE, UDAT_REL_UNIT_DAY},
        {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},  {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
        {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
    };
    // These defaults stand when no step finds a difference, as for two instants less than a second
    // apart.
    int32_t amount = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& step : steps) {
        // Counts whole units, negative when `date` is in the past. For a date 90 minutes before
        // now, year down to day give 0 and hour gives -1, so the phrase is about one hour and the
        // other 30 minutes are dropped.
        int32_t d = calendar->fieldDifference(date * 1000.0, step.field, status);
        if (U_FAILURE(status)) return {};
        if (d != 0) {
            amount = d;
            unit = step.unit;
            break;
        }
    }
    icu::UnicodeString text;
    f.phrase->formatNumeric(static_cast<double>(amount), unit, text, status);
    if (U_FAILURE(status)) return {};
    return toUtf8(text);
}

}  // namespace

std::string bytes(double value, int digits) {
    double b = nonNegative(value);
    // Below 1000 the value is cut to whole bytes, so 999.9 gives "999 B".
    if (b < 1000) return std::to_string(static_cast<uint64_t>(b)) + " B";
    int k = 0;
    // The limit on k keeps it inside byteUnits; beyond PB the number itself grows.
    while (b >= 1000 && k < 5) {
        b /= 1000;
        ++k;
    }
    // From 100 up the decimals are dropped: 1,536,000 with one digit gives "1.5 MB", and
    // 250,000,000 gives "250 MB".
    return fixed(b, b >= 100 ? 0 : digits) + " " + byteUnits[k];
}

std::string bytes(uint64_t value, int digits) { return bytes(static_cast<double>(value), digits); }

std::string rate(double bytesPerSecond) {
    if (!useBits) return bytes(bytesPerSecond, 1) + "/s";
    // 125,000 bytes per second are 1,000,000 bits, which two divisions turn into "1.0 Mbps".
    double a = nonNegative(8 * bytesPerSecond);
    int k = 0;
    while (a >= 1000 && k < 3) {
        a /= 1000;
        ++k;
    }
    return fixed(a, k == 0 || a >= 100 ? 0 : 1) + " " + bitRateUnits[k];
}

std::string shortRate(double bytesPerSecond) {
    // Read once, so the number and its unit agree even if another thread changes the setting
    // meanwhile.
    const bool bits = useBits;
    double a = nonNegative(bits ? 8 * bytesPerSecond : bytesPerSecond);
    int k = 0;
    while (a >= 1000 && k < 3) {
        a /= 1000;
        ++k;
    }
    // Decimals stop at 10 here, not at 100 as in rate, to keep the text narrow: 1,500 bytes give
    // "1.5K" and 15,300 give "15K".
    return fixed(a, k == 0 || a >= 10 ? 0 : 1) + (bits ? shortBitUnits[k] : shortByteUnits[k]);
}

std::string percent(double value, int digits) {
    // Only undefined and infinite values become 0; negative percentages are kept.
    return fixed(std::isfinite(value) ? value : 0.0, digits) + "%";
}

std::string cpu(double percentOfOneCore) {
    const double v = percentOfOneCore;
    if (!cpuPerMac) return percent(v, v < 10 ? 1 : 0);
    const int n = logicalCores;
    const double m = n < 2 ? 1.0 : static_cast<double>(n);
    // With 8 cores, 400 becomes "50%" and 60 becomes "7.5%". The test v < n * 10 asks whether the
    // divided result is below 10, as in the branch above.
    return percent(v / m, v < static_cast<double>(n) * 10 ? 1 : 0);
}

double tempValue(double celsius) { return fahrenheit ? celsius * 9 / 5 + 32 : celsius; }

std::string temp(double celsius) {
    const bool f = fahrenheit;
    return fixed(f ? celsius * 9 / 5 + 32 : celsius, 0) + (f ? "\u00B0F" : "\u00B0C");
}

std::string watts(double w) {
    // Small values switch to milliwatts, so 0.05 shows as "50 mW" and not as a rounded 0.1 W.
    if (w < 0.1) return fixed(w * 1000, 0) + " mW";
    if (w < 10) return fixed(w, 1) + " W";
    return fixed(w, 0) + " W";
}

std::string rpm(double r) { return fixed(r, 0) + " rpm"; }

std::string duration(double seconds) {
    // The integer part; beyond the 64-bit range it stops growing instead of overflowing.
    const int64_t s = seconds > 0 ? saturatingInt64(seconds) : 0;
    // Only the two largest units are shown, cut and not rounded: 90,000 seconds give "1d 1h".
    if (s >= 86400)
        return std::to_string(s / 86400) + "d " + std::to_string((s % 86400) / 3600) + "h";
    if (s >= 3600) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
    if (s >= 60) return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

std::string minutes(int m) {
    // A negative count stands for an estimate that is not known yet.
    if (m < 0) return "Calculating\u2026";
    if (m < 60) return std::to_string(m) + "m";
    return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
}

std::string number(int64_t n) {
    // Built once for the user's locale; ICU formatters are immutable and thread-safe.
    static const auto formatter = numberFormatter(icu::Locale::getDefault());
    if (!formatter) return std::to_string(n);
    return formatNumber(*formatter, n);
}

std::string number(int64_t n, const std::string& locale) {
    // Built on each call, since the locale may differ every time.
    auto formatter = numberFormatter(icu::Locale::createFromName(locale.c_str()));
    if (!formatter) return std::to_string(n);
    return formatNumber(*formatter, n);
}

std::string localTime(Instant t, const char* format) {
    // floor goes to the earlier second before 1970 as well, where a plain cast would round towards
    // zero: -0.5 becomes -1.
    auto secs = static_cast<time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    // strftime returns 0 when the text does not fit the 64 bytes, and the result is then an empty
    // string.
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string relative(Instant date) {
    // The default locale is taken at the first call, so a later change of it has no effect here.
    // Sharing the object is possible because formatRelative works on a clone of the calendar.
    static const RelativeFormatter formatter = makeRelativeFormatter(icu::Locale::getDefault());
    return formatRelative(formatter, date, platform::system().clock->now());
}

// With `now` and the locale passed in, the result does not depend on the system clock or the
// default locale; the formatter is rebuilt for each call.
std::string relative(Instant date, Instant now, const std::string& locale) {
    return formatRelative(makeRelativeFormatter(icu::Locale::createFromName(locale.c_str())), date,
                          now);
}

}  // namespace velko::Fmt
