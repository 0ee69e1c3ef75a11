#pragma once
// Display texts for sampled quantities: sizes, rates, percentages, CPU load,
// temperatures, power, fan speed, durations, grouped integers and relative dates.
//
// Numbers are fixed-point with "." as the decimal separator whatever the locale,
// rounded correctly from the binary value; units are decimal (1 KB = 1000 bytes).

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "velko/Instant.hpp"

namespace velko::Fmt {

// Process-wide settings, set by the application and read on every call.
extern std::atomic<bool> useBits;     // rate and shortRate in bits per second
extern std::atomic<bool> fahrenheit;  // temp and tempValue in °F
extern std::atomic<bool> cpuPerMac;   // cpu relative to the whole machine
extern std::atomic<int>
    logicalCores;  // divisor for cpu; starts as the machine's online processor count

// "999 B", "1.5 MB", "150 GB"; digits after the point below 100 of the unit.
std::string bytes(double value, int digits = 1);
std::string bytes(uint64_t value, int digits = 1);
template <std::integral T>
requires(!std::same_as<T, uint64_t> && !std::same_as<T, bool>) std::string
    bytes(T value, int digits = 1) {
    return bytes(static_cast<double>(value), digits);
}

// Bytes per second: "1.2 MB/s", or with useBits "1.5 Mbps".
std::string rate(double bytesPerSecond);
// Compact rate: "512B", "1.5K", "12M" (bits with useBits: "80b").
std::string shortRate(double bytesPerSecond);
// "12.3%"; an infinite or undefined value shows as 0.
std::string percent(double value, int digits = 1);
// Percent of one core: "7.5%", "150%", or of the whole machine with cpuPerMac.
std::string cpu(double percentOfOneCore);
// "52°C" or "126°F".
std::string temp(double celsius);
// The temperature in the display unit.
double tempValue(double celsius);
// "40 mW", "3.2 W", "15 W".
std::string watts(double watts);
// "2400 rpm".
std::string rpm(double rpm);
// "1d 1h", "1h 2m", "2m", "45s".
std::string duration(double seconds);
// Remaining time: "45m", "2h 5m"; a negative value (unknown) is "Calculating…".
std::string minutes(int minutes);
// Grouped in the user's locale: "1,234,567".
std::string number(int64_t n);
// The same in the named ICU locale ("de_DE", "en_US").
std::string number(int64_t n, const std::string& locale);
// `t` in local time, by strftime's `format`: "2025-01-31 14:05".
std::string localTime(Instant t, const char* format = "%Y-%m-%d %H:%M");
// Short relative phrase against now: "2 min. ago", "in 3 hr.".
std::string relative(Instant date);
// The same against `now`, in the named ICU locale.
std::string relative(Instant date, Instant now, const std::string& locale);

}  // namespace velko::Fmt
