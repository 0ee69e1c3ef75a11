/*
 * Finds the temperature keys and fans of the SMC once, then polls them on each read. Construction
 * opens the SMC and walks its keys, keeping those that start with T and give a plausible value; a
 * read visits just that list and the counted fans. When the SMC cannot be opened, has no such keys
 * or gives no usable temperature, the HID sensors supply the temperatures instead. Either way the
 * readings end in the same summary of the hottest values.
 */
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cvelko/velko.h"
#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

// Sizes of the HID name table: up to 128 slots of 64 bytes each.
constexpr int kHIDMax = 128;
constexpr int kHIDNameSize = 64;

// UTF-8 text with invalid bytes replaced by U+FFFD.
std::string validUTF8(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

// The characters of a UTF-8 text, each as its own byte run.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        // Continuation bytes have the form 10xxxxxx, so a two-byte letter such as C3 A9 stays
        // together as one run.
        size_t j = i + 1;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// A category without readings is reported as 0. The overall hottest sensor may come from any
// category, "Other" included, and the first one wins a tie.
void summarize(SensorStats& s) {
    auto largest = [&](const char* category) {
        std::optional<double> best;
        for (const auto& r : s.sensors)
            if (r.category == category && (!best || r.value > *best)) best = r.value;
        return best.value_or(0);
    };
    s.cpuTemp = largest("CPU");
    s.gpuTemp = largest("GPU");
    s.batteryTemp = largest("Battery");
    const SensorReading* hottest = nullptr;
    for (const auto& r : s.sensors)
        if (!hottest || r.value > hottest->value) hottest = &r;
    if (hottest) {
        s.hottest = hottest->value;
        s.hottestName = hottest->name;
    }
}

}  // namespace

std::string SensorReader::fanOwner() {
    auto facts = platform::system().facts;
    return facts ? facts->fanOwner() : "automatic control";
}

// Both limits are exclusive, so 0, 5 and 130 are all rejected.
bool SensorReader::plausible(double celsius) {
    return !std::isnan(celsius) && celsius > 5 && celsius < 130;
}

// For example "Tp01" has the kind "p" and the suffix "01" and becomes "CPU Performance Core 01". A
// kind that is not in the table gives "Sensor " and the key.
std::string SensorReader::name(std::string_view key) {
    auto chars = characters(key);
    // Only four-character keys carry a kind and a suffix; others are shown as they are.
    if (chars.size() != 4) return "Sensor " + std::string(key);
    const std::string kind(chars[1]);
    const std::string suffix = std::string(chars[2]) + std::string(chars[3]);
    // Case matters: "p" is a performance core while "P" is the power manager.
    static const std::pair<const char*, const char*> table[] = {
        {"p", "CPU Performance Core "},
        {"e", "CPU Efficiency Core "},
        {"s", "CPU Super Core "},
        {"C", "CPU "},
        {"c", "CPU "},
        {"g", "GPU "},
        {"G", "GPU "},
        {"B", "Battery "},
        {"b", "Battery "},
        {"H", "SSD "},
        {"N", "SSD "},
        {"W", "Wi-Fi "},
        {"a", "Airflow "},
        {"A", "Airflow "},
        {"f", "Fan Sensor "},
        {"F", "Fan Sensor "},
        {"m", "Memory "},
        {"M", "Memory "},
        {"P", "Power Manager "},
        {"R", "Board "},
        {"V", "Voltage Regulator "},
        {"h", "Heatsink "},
    };
    for (const auto& [c, prefix] : table)
        if (kind == c) return prefix + suffix;
    return "Sensor " + std::string(key);
}

// Looks at the second character alone, so it also sorts keys that are not four characters long.
// Some kinds that name() knows, such as "P", "R", "V" and "h", fall under "Other".
std::string SensorReader::category(std::string_view key) {
    auto chars = characters(key);
    if (chars.size() < 2) return "Other";
    const std::string_view c = chars[1];
    if (c == "p" || c == "e" || c == "s" || c == "C" || c == "c") return "CPU";
    if (c == "g" || c == "G") return "GPU";
    if (c == "B" || c == "b") return "Battery";
    if (c == "H" || c == "N") return "SSD";
    if (c == "W") return "Wireless";
    if (c == "a" || c == "A" || c == "f" || c == "F") return "Airflow";
    if (c == "m" || c == "M") return "Memory";
    return "Other";
}

std::string SensorReader::hidCategory(std::string_view product) {
    std::string lower(product);
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The first rule that matches wins, so the order matters: "GPU SOC" is filed under GPU because
    // "gpu" is tried before "soc".
    static const std::pair<const char*, const char*> rules[] = {
        {"gpu", "GPU"},  {"battery", "Battery"}, {"gas gauge", "Battery"}, {"nand", "SSD"},
        {"tdie", "CPU"}, {"cpu", "CPU"},         {"soc", "CPU"},           {"pmu", "CPU"},
    };
    for (const auto& [needle, cat] : rules)
        if (lower.find(needle) != std::string::npos) return cat;
    return "Other";
}

// A failed read and a value that decodes to NaN both give nothing, so callers never have to handle
// NaN.
std::optional<double> SensorReader::readKey(const std::string& key) {
    SMCValue v{};
    if (velko_smc_read(key.c_str(), &v) != 0) return std::nullopt;
    double d = velko_smc_decode(&v);
    if (std::isnan(d)) return std::nullopt;
    return d;
}

SensorReader::SensorReader() {
    opened_ = velko_smc_open() == 0;
    if (opened_) discover();
}

void SensorReader::discover() {
    std::vector<TempKey> found;
    const uint32_t n = velko_smc_key_count();
    for (uint32_t i = 0; i < n; ++i) {
        // Four characters of the key and a closing NUL.
        char raw[5] = {};
        if (velko_smc_key_at(i, raw) != 0) continue;
        std::string key = validUTF8(std::string_view(raw, strnlen(raw, 4)));
        if (key.empty() || key[0] != 'T') continue;
        // A key without a plausible value at this moment is left out for the life of the reader,
        // since later reads visit only the keys found here.
        auto value = readKey(key);
        if (!value || !plausible(*value)) continue;
        found.push_back({key, name(key), category(key)});
    }
    tempKeys_ = std::move(found);
    // Fan keys carry one digit ("F0Ac" … "F9Ac"), so a count outside 0…10 (or NaN from
    // a damaged key) is not a fan count.
    auto fans = readKey("FNum");
    // The limit is applied before the cast, because converting a double too large for int64_t is
    // undefined.
    fanCount_ = fans && *fans > 0 ? static_cast<int64_t>(std::min(*fans, 10.0)) : 0;
}

std::vector<std::string> SensorReader::allKeys() const {
    std::vector<std::string> out;
    out.reserve(tempKeys_.size());
    for (const auto& k : tempKeys_) out.push_back(k.key);
    return out;
}

SensorStats SensorReader::read() const {
    if (!opened_) return readHIDOnly();
    SensorStats s;
    for (const auto& k : tempKeys_) {
        auto value = readKey(k.key);
        // A key that fails or turns implausible in this read is left out of it, but stays in the
        // list for the next one.
        if (value && plausible(*value)) s.sensors.push_back({k.key, k.name, k.category, *value});
    }
    if (tempKeys_.empty()) {
        // An SMC with fans but no temperature keys (the fan chips of a PC): the
        // temperatures come from the HID sensors, the fans from the SMC.
        s = readHIDOnly();
    } else if (s.sensors.empty()) {
        // Keys are known but none gave a usable value. This returns before the fan loop, so the
        // result holds no fans.
        return readHIDOnly();
    } else {
        // Needed on this branch alone, as readHIDOnly() has already summarized its own result.
        summarize(s);
    }
    for (int64_t i = 0; i < fanCount_; ++i) {
        const std::string f = "F" + std::to_string(i);
        FanReading fan;
        fan.index = i;
        // The fan's own name comes first, then left and right when there are exactly two fans,
        // else a number counted from 1: index 2 is "Fan 3".
        fan.name = fanName(f + "ID").value_or(fanCount_ == 2 ? (i == 0 ? "Left Fan" : "Right Fan")
                                                             : "Fan " + std::to_string(i + 1));
        fan.rpm = readKey(f + "Ac").value_or(0);
        fan.minRPM = readKey(f + "Mn").value_or(0);
        fan.maxRPM = readKey(f + "Mx").value_or(0);
        fan.targetRPM = readKey(f + "Tg").value_or(0);
        // An unreadable mode key is an empty optional, which does not equal 1.0, so the fan counts
        // as not manual.
        fan.manual = readKey(f + "Md") == 1.0;
        s.fans.push_back(std::move(fan));
    }
    return s;
}

// A fan that names itself (a text key, as the fan chips of a PC do); nothing otherwise.
std::optional<std::string> SensorReader::fanName(const std::string& key) {
    SMCValue v{};
    if (velko_smc_read(key.c_str(), &v) != 0 || std::string_view(v.type, 4) != "ch8*" ||
        v.size == 0)
        return std::nullopt;
    // The reported size is limited to the buffer, so a larger one cannot lead past its end.
    const auto size = std::min<uint32_t>(v.size, sizeof v.bytes);
    const auto* text = reinterpret_cast<const char*>(v.bytes);
    return validUTF8(std::string_view(text, strnlen(text, size)));
}

SensorStats SensorReader::readHIDOnly() const {
    // One flat buffer in which slot i starts at i * 64, so slot 2 starts at byte 128.
    std::vector<char> names(static_cast<size_t>(kHIDMax) * kHIDNameSize, '\0');
    double values[kHIDMax] = {};
    int32_t n = velko_hid_temperatures(names.data(), kHIDNameSize, values, kHIDMax);
    SensorStats s;
    std::vector<std::string> taken;
    // A count of zero or less gives no sensors, and a count above the table size stops at its end.
    for (int32_t i = 0; i < n && i < kHIDMax; ++i) {
        const char* slot = names.data() + static_cast<size_t>(i) * kHIDNameSize;
        std::string product = validUTF8(std::string_view(slot, strnlen(slot, kHIDNameSize)));
        bool seen = false;
        // Of several sensors with the same product name the first is kept. The key keeps the
        // original index, so the numbers can have gaps: HID0, HID2 when slot 1 repeats slot 0.
        for (const auto& t : taken) seen = seen || t == product;
        if (seen) continue;
        taken.push_back(product);
        s.sensors.push_back({"HID" + std::to_string(i), product, hidCategory(product), values[i]});
    }
    summarize(s);
    return s;
}

// Takes a fresh reading for the temperatures, while the fan count is the one found by discover().
std::string SensorReader::report() const {
    std::string out = "Velko sensor report\n";
    out += "Chip: " + Sysctl::string("machdep.cpu.brand_string").value_or("?") + "\n";
    out += "Model: " + Sysctl::string("hw.model").value_or("?") + "\n";
    out += "SMC keys: " + std::to_string(velko_smc_key_count()) + "\n";
    out += "\n";
    for (const auto& r : read().sensors) {
        char value[64];
        std::snprintf(value, sizeof value, "%.1f", r.value);
        out += r.key + "\t" + r.category + "\t" + r.name + "\t" + value + " °C\n";
    }
    out += "\n";
    out += "Fans: " + std::to_string(fanCount_);
    return out;
}

}  // namespace velko
