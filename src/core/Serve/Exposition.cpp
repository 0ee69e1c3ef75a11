// The Prometheus text exposition (format 0.0.4) and OpenMetrics 1.0 of what the
// sampler keeps. Base units throughout: ratios 0-1, seconds, bytes, watts, degrees
// Celsius, revolutions per minute.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velko/Diagnosis.hpp"
#include "velko/Serve.hpp"

namespace velko::serve {
namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Bytes that are not UTF-8 become U+FFFD, so that every label value is valid text.
void appendUtf8(std::string& out, std::string_view s) {
    // Copies valid sequences whole and replaces bad bytes one at a time. A cut-off E2 82 at the
    // end therefore gives two U+FFFD: one for the lead byte and one for the stray continuation
    // byte.
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length; 0 marks a continuation byte or a lead
        // byte from 0xF8 up, neither of which can start a character.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The range test comes before the loop reads the following bytes, so a sequence cut off by
        // the end of the text is never read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        // Lead bytes 0xC0 and 0xC1 would spell ASCII in two bytes, which UTF-8 does not allow.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // The first test rejects overlong 3-byte forms, the second the surrogates U+D800 to
            // U+DFFF.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // F0 with a second byte below 0x90 is overlong, and F4 with one from 0x90 up lies
            // beyond U+10FFFF.
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by len, so a valid character right after a broken lead
            // byte is still copied.
            ++i;
            continue;
        }
        out.append(s.data() + i, len);
        i += len;
    }
}

void appendLabelValue(std::string& out, std::string_view value) {
    // The text is repaired before it is escaped. Backslash, quote and newline are ASCII and never
    // occur inside a multi-byte character, so the loop can work byte by byte; a raw quote or
    // newline would end the label or the line early.
    std::string clean;
    appendUtf8(clean, value);
    for (char c : clean) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

void appendNumber(std::string& out, double v) {
    // NaN and the infinities are spelled out because to_chars would write "nan" and "inf", not the
    // forms used in the exposition format.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // 32 bytes are enough: the shortest round-trip form of a double takes at most 24 characters,
    // as in "-1.7976931348623157e+308".
    char buf[32];
    // Whole numbers (byte counts, rpm, counts) as integers rather than "1.6e+10".
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        // The bound is 2^53, far inside int64_t, so the cast is exact: 16000000000.0 comes out as
        // "16000000000", and -0.0 as "0".
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
        out.append(buf, ec == std::errc() ? end : buf);
        return;
    }
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 stays "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
}

// Builds the text strictly in call order. family writes the header and remembers the name, and
// each sample after it goes under that name, so a family's samples must be written before the next
// family starts. finish ends the document and may be called once.
class Writer {
public:
    explicit Writer(bool openMetrics) : om_(openMetrics) { out_.reserve(64 * 1024); }

    // Starts a family. `name` is the sample name; a counter's ends in "_total", which
    // OpenMetrics leaves off the family's own name.
    void family(const std::string& name, const char* type, const char* help) {
        // Sample lines keep the full name even where the header drops the suffix: in OpenMetrics
        // "velko_samples_total" is announced as "velko_samples" but its sample line still reads
        // "velko_samples_total".
        name_ = name;
        std::string familyName = name;
        if (om_ && std::string_view(type) == "counter" && familyName.ends_with("_total"))
            familyName.resize(familyName.size() - 6);
        out_ += "# HELP ";
        out_ += familyName;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += familyName;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // Label names are written as they stand and must already be valid; only the values are
    // repaired and escaped. Without labels the braces are left out.
    void sample(const Labels& labels, double value) {
        out_ += name_;
        if (!labels.empty()) {
            out_ += '{';
            bool first = true;
            for (const auto& [k, v] : labels) {
                if (!first) out_ += ',';
                first = false;
                out_ += k;
                out_ += "=\"";
                appendLabelValue(out_, v);
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
        appendNumber(out_, value);
        out_ += '\n';
    }
    void sample(double value) { sample({}, value); }
    // A family with one unlabelled sample.
    void single(const std::string& name, const char* type, const char* help, double value) {
        family(name, type, help);
        sample(value);
    }
    std::string finish() {
        // OpenMetrics requires this closing marker as the last line, so nothing may be written
        // after it.
        if (om_) out_ += "# EOF\n";
        // Moves the text out instead of copying it, which leaves the writer without its document.
        return std::move(out_);
    }

private:
    bool om_;
    std::string out_;
    // Sample name of the family started last; it is empty until family has been called.
    std::string name_;
};

double flag(bool b) { return b ? 1 : 0; }

// Writes the families for hardware and system figures. Percentages in the snapshot are divided by
// 100, so a load of 37 becomes 0.37. Loops over the same volumes or fans are repeated for each
// family because the samples of one family have to stay together.
void machine(Writer& w, const State& st) {
    const Snapshot& s = st.snapshot;
    w.family("velko_cpu_usage_ratio", "gauge",
             "Share of all CPU time spent busy (user plus system).");
    w.sample(s.cpu.total / 100);
    w.family("velko_cpu_mode_ratio", "gauge", "Share of all CPU time by mode.");
    w.sample({{"mode", "user"}}, s.cpu.user / 100);
    w.sample({{"mode", "system"}}, s.cpu.system / 100);
    w.family("velko_cpu_core_usage_ratio", "gauge", "Busy share of each logical core.");
    for (const auto& c : s.cpu.cores)
        w.sample({{"core", std::to_string(c.index)}, {"kind", c.kind}}, c.load / 100);
    w.family("velko_cpu_cores", "gauge", "Number of cores by kind.");
    w.sample({{"kind", "logical"}}, static_cast<double>(s.cpu.coreCount));
    w.sample({{"kind", "performance"}}, static_cast<double>(s.cpu.performanceCores));
    w.sample({{"kind", "efficiency"}}, static_cast<double>(s.cpu.efficiencyCores));
    const char* loadNames[] = {"velko_load1", "velko_load5", "velko_load15"};
    const char* loadHelp[] = {"Load average over 1 minute.", "Load average over 5 minutes.",
                              "Load average over 15 minutes."};
    // All three load families are written on each scrape; a snapshot with fewer averages gives 0
    // for those it lacks.
    for (size_t i = 0; i < 3; ++i)
        w.single(loadNames[i], "gauge", loadHelp[i],
                 i < s.cpu.loadAverage.size() ? s.cpu.loadAverage[i] : 0);
    w.single("velko_uptime_seconds", "gauge", "Time since the machine booted.", s.cpu.uptime);

    const MemoryStats& m = s.memory;
    w.single("velko_memory_total_bytes", "gauge", "Installed physical memory.",
             static_cast<double>(m.total));
    w.single("velko_memory_used_bytes", "gauge", "Memory in use (app, wired and compressed).",
             static_cast<double>(m.used));
    w.family("velko_memory_bytes", "gauge", "Memory by kind.");
    w.sample({{"kind", "app"}}, static_cast<double>(m.app));
    w.sample({{"kind", "wired"}}, static_cast<double>(m.wired));
    w.sample({{"kind", "compressed"}}, static_cast<double>(m.compressed));
    w.sample({{"kind", "cached"}}, static_cast<double>(m.cached));
    w.sample({{"kind", "free"}}, static_cast<double>(m.free));
    w.single("velko_swap_used_bytes", "gauge", "Swap in use.", static_cast<double>(m.swapUsed));
    w.single("velko_swap_total_bytes", "gauge", "Swap size.", static_cast<double>(m.swapTotal));
    w.single("velko_memory_pressure_ratio", "gauge", "Memory pressure, 0 to 1.",
             m.pressurePercent / 100);
    w.single("velko_memory_pressure_level", "gauge",
             "The kernel's memory-pressure level: 1 normal, 2 warning, 4 critical.",
             static_cast<double>(m.pressureLevel));

    w.family("velko_gpu_usage_ratio", "gauge", "GPU utilisation.");
    w.sample({{"gpu", s.gpu.name}}, s.gpu.utilization / 100);
    w.family("velko_gpu_memory_used_bytes", "gauge", "System memory in use by the GPU.");
    w.sample({{"gpu", s.gpu.name}}, static_cast<double>(s.gpu.memoryUsed));

    w.family("velko_power_watts", "gauge",
             "Power drawn by component; absent where the machine has no energy counters.");
    // The header is written either way; without valid readings the family has no samples, so a
    // missing reading does not look like 0 watts.
    if (s.power.valid) {
        w.sample({{"component", "cpu"}}, s.power.cpuW);
        w.sample({{"component", "gpu"}}, s.power.gpuW);
        w.sample({{"component", "ane"}}, s.power.aneW);
        w.sample({{"component", "dram"}}, s.power.dramW);
    }

    const BatteryStats& b = s.battery;
    w.single("velko_battery_present", "gauge", "1 when a battery is installed and was read.",
             flag(b.present));
    // The charge, health and other details are left out without a battery; velko_battery_present
    // is written regardless and tells a scraper why they are missing.
    if (b.present) {
        w.single("velko_battery_charge_ratio", "gauge", "State of charge.", b.percent / 100);
        w.single("velko_battery_health_ratio", "gauge",
                 "Full-charge capacity as a share of the design capacity.", b.health / 100);
        w.single("velko_battery_cycles", "gauge", "Charge cycles.",
                 static_cast<double>(b.cycleCount));
        w.single("velko_battery_charging", "gauge", "1 while the battery charges.",
                 flag(b.isCharging));
        w.single("velko_battery_plugged_in", "gauge", "1 while external power is connected.",
                 flag(b.isPluggedIn));
        w.single("velko_battery_full", "gauge", "1 when the battery reports full.", flag(b.isFull));
        w.family("velko_battery_time_remaining_seconds", "gauge",
                 "Time to full while charging, to empty otherwise; absent when unknown.");
        // A negative value means the time is unknown and gives no sample. Otherwise minutes become
        // seconds: 90 gives 5400.
        if (b.timeRemaining >= 0) w.sample(static_cast<double>(b.timeRemaining) * 60);
        w.single("velko_battery_power_watts", "gauge", "Battery power.", b.powerW);
        w.single("velko_battery_temperature_celsius", "gauge", "Battery temperature.",
                 b.temperature);
        w.single("velko_battery_voltage_volts", "gauge", "Battery voltage.", b.voltage);
        // Charge in its base unit: 1 mAh is 3.6 coulombs.
        w.family("velko_battery_capacity_coulombs", "gauge", "Battery capacity by kind.");
        // A design capacity of 5000 mAh, for example, comes out as 18000 coulombs.
        w.sample({{"kind", "design"}}, static_cast<double>(b.designCapacity) * 3.6);
        w.sample({{"kind", "full"}}, static_cast<double>(b.maxCapacity) * 3.6);
        w.sample({{"kind", "current"}}, static_cast<double>(b.currentCapacity) * 3.6);
        w.single("velko_adapter_rated_watts", "gauge", "Rated power of the connected adapter.",
                 static_cast<double>(b.adapterWatts));
        w.single("velko_system_power_watts", "gauge",
                 "Power drawn by the whole system from external power.", b.systemPowerW);
    }

    const SensorStats& t = s.sensors;
    w.family("velko_temperature_celsius", "gauge", "Temperature of each sensor.");
    // The maxima are gathered during the sensor loop and written later, since another family's
    // samples must not be mixed in. The map's sorted keys keep the categories in the same order on
    // each scrape.
    std::map<std::string, double> hottestByCategory;
    for (const auto& r : t.sensors) {
        w.sample({{"sensor", r.key}, {"name", r.name}, {"category", r.category}}, r.value);
        // emplace leaves an existing entry alone, so the first reading seeds the maximum and later
        // ones can only raise it: 40, 55, 50 gives 55. Starting from the first reading instead of
        // 0 also keeps a category with only negative values right.
        auto [it, fresh] = hottestByCategory.emplace(r.category, r.value);
        if (!fresh) it->second = std::max(it->second, r.value);
    }
    w.family("velko_temperature_category_max_celsius", "gauge", "Hottest sensor of each category.");
    for (const auto& [category, v] : hottestByCategory) w.sample({{"category", category}}, v);
    w.family("velko_temperature_summary_celsius", "gauge",
             "Representative temperatures; absent without sensors.");
    // With no sensors the three summary figures have nothing behind them, so no samples are
    // written for them.
    if (!t.sensors.empty()) {
        w.sample({{"part", "cpu"}}, t.cpuTemp);
        w.sample({{"part", "gpu"}}, t.gpuTemp);
        w.sample({{"part", "hottest"}, {"name", t.hottestName}}, t.hottest);
    }
    // Here the header is skipped as well when there is neither a battery nor a positive reading;
    // either one is enough to write the family.
    if (b.present || t.batteryTemp > 0) {
        w.family("velko_temperature_battery_celsius", "gauge",
                 "Battery temperature seen by the sensors.");
        w.sample(t.batteryTemp);
    }
    struct FanFigure {
        const char* name;
        const char* help;
        // A pointer to member lets one loop write all four speed families; a further figure needs
        // just another row in the table, provided that it is a double in FanReading.
        double FanReading::*field;
    };
    const FanFigure fanFigures[] = {
        {"velko_fan_speed_rpm", "Present speed of each fan.", &FanReading::rpm},
        {"velko_fan_min_rpm", "Lowest speed of each fan.", &FanReading::minRPM},
        {"velko_fan_max_rpm", "Highest speed of each fan.", &FanReading::maxRPM},
        {"velko_fan_target_rpm", "Target speed of each fan.", &FanReading::targetRPM},
    };
    for (const auto& f : fanFigures) {
        w.family(f.name, "gauge", f.help);
        for (const auto& fan : t.fans)
            w.sample({{"fan", std::to_string(fan.index)}, {"name", fan.name}}, fan.*(f.field));
    }
    w.family("velko_fan_manual", "gauge", "1 while a fan is under manual control.");
    for (const auto& fan : t.fans)
        w.sample({{"fan", std::to_string(fan.index)}, {"name", fan.name}}, flag(fan.manual));

    w.single("velko_disk_read_bytes_per_second", "gauge", "Read rate of all disks.",
             s.disk.readBps);
    w.single("velko_disk_written_bytes_per_second", "gauge", "Write rate of all disks.",
             s.disk.writeBps);
    // The two disk totals come from State, next to the rates from the snapshot; the network totals
    // further down are taken from the snapshot itself.
    w.single("velko_disk_read_bytes_total", "counter",
             "Bytes read from all disks since the server started.", st.diskReadBytes);
    w.single("velko_disk_written_bytes_total", "counter",
             "Bytes written to all disks since the server started.", st.diskWrittenBytes);
    w.single("velko_network_received_bytes_per_second", "gauge",
             "Receive rate over the counted interfaces.", s.network.downBps);
    w.single("velko_network_sent_bytes_per_second", "gauge",
             "Send rate over the counted interfaces.", s.network.upBps);
    w.single("velko_network_received_bytes_total", "counter",
             "Bytes received over the counted interfaces.", static_cast<double>(s.network.totalIn));
    w.single("velko_network_sent_bytes_total", "counter", "Bytes sent over the counted interfaces.",
             static_cast<double>(s.network.totalOut));
    w.family("velko_network_primary_interface", "gauge",
             "The primary interface, always 1; absent when there is none.");
    // The information is in the labels and the value is fixed at 1. When the interface or its
    // address changes, a new series appears and the old one is no longer written.
    if (!s.network.interface.empty())
        w.sample({{"interface", s.network.interface},
                  {"name", s.network.interfaceName},
                  {"address", s.network.address}},
                 1);
    w.family("velko_volume_size_bytes", "gauge", "Capacity of each mounted volume.");
    for (const auto& v : s.disk.volumes)
        w.sample({{"path", v.path}, {"name", v.name}, {"format", v.format}},
                 static_cast<double>(v.total));
    w.family("velko_volume_free_bytes", "gauge", "Available space of each mounted volume.");
    for (const auto& v : s.disk.volumes)
        w.sample({{"path", v.path}, {"name", v.name}, {"format", v.format}},
                 static_cast<double>(v.free));
    w.family("velko_volume_flags", "gauge",
             "What each volume is: root, internal, removable (1 or 0).");
    // The three flags are label values, not samples of their own, so a query can join them to the
    // size and free families by path.
    for (const auto& v : s.disk.volumes)
        w.sample({{"path", v.path},
                  {"root", v.isRoot ? "1" : "0"},
                  {"internal", v.isInternal ? "1" : "0"},
                  {"removable", v.isRemovable ? "1" : "0"}},
                 1);

    w.single("velko_processes", "gauge", "Processes sampled.", static_cast<double>(s.processCount));
    w.single("velko_threads", "gauge", "Threads of the sampled processes.",
             static_cast<double>(s.threadCount));
    w.single("velko_apps", "gauge", "App groups.", static_cast<double>(s.apps.size()));
}

// Writes the per-app counters from the ledger and the per-app memory from the current snapshot.
// The two choose their apps separately: AppLedger::add ranks them by running total for each
// counter, while memory is ranked here on each scrape.
void apps(Writer& w, const State& st) {
    struct CounterFamily {
        AppCounter counter;
        const char* name;
        const char* help;
    };
    const CounterFamily families[] = {
        {AppCounter::cpuSeconds, "velko_app_cpu_seconds_total",
         "CPU time used by the app while the server ran."},
        {AppCounter::energyJoules, "velko_app_energy_joules_total",
         "Energy used by the app while the server ran."},
        {AppCounter::diskReadBytes, "velko_app_disk_read_bytes_total",
         "Bytes the app read from disk."},
        {AppCounter::diskWrittenBytes, "velko_app_disk_written_bytes_total",
         "Bytes the app wrote to disk."},
        {AppCounter::netInBytes, "velko_app_network_received_bytes_total",
         "Bytes the app received."},
        {AppCounter::netOutBytes, "velko_app_network_sent_bytes_total", "Bytes the app sent."},
    };
    const auto& ledger = st.ledger;
    for (const auto& f : families) {
        w.family(f.name, "counter", f.help);
        for (const auto& key : ledger.shown(f.counter)) {
            auto it = ledger.apps().find(key);
            // AppLedger::add picks the shown keys from the apps left after it has forgotten old
            // ones, so a key is normally found; the test guards the dereference below.
            if (it == ledger.apps().end()) continue;
            w.sample({{"app", it->second.name}, {"key", key}}, counterValue(it->second, f.counter));
        }
        // Written even when nothing was left over, so each counter family has at least this one
        // sample.
        w.sample({{"app", "other"}, {"key", "other"}}, ledger.other(f.counter));
    }
    // Memory is a level, not a counter: the top N of this sample and the rest summed.
    std::vector<const AppGroup*> groups;
    for (const auto& g : st.snapshot.apps) groups.push_back(&g);
    // Sorts pointers, so no app group is copied. The stable sort keeps apps with equal memory in
    // snapshot order, which stops the cut at the top N from depending on the sort's internals.
    std::stable_sort(groups.begin(), groups.end(), [](const AppGroup* a, const AppGroup* b) {
        return a->memory() > b->memory();
    });
    w.family("velko_app_memory_bytes", "gauge", "Physical memory of the app's processes.");
    double rest = 0;
    // With a top N of 2 and apps of 500, 300, 200 and 100 bytes, the first two get their own
    // samples and rest becomes 300.
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i < ledger.topN())
            w.sample({{"app", groups[i]->name}, {"key", groups[i]->id}},
                     static_cast<double>(groups[i]->memory()));
        else
            rest += static_cast<double>(groups[i]->memory());
    }
    // When there are no more apps than the top N, this sample is still written, with the value 0.
    w.sample({{"app", "other"}, {"key", "other"}}, rest);
}

// The helper's state is reported on each scrape, while the charge families depend on State holding
// a charge entry.
void helperAndCharge(Writer& w, const State& st) {
    w.single("velko_helper_up", "gauge", "1 when the privileged helper answered its last check.",
             flag(st.helperUp));
    // Without charge data even the headers are left out, so their absence means unknown rather
    // than switched off.
    if (!st.charge) return;
    const auto& [config, state] = *st.charge;
    w.single("velko_charge_limit_supported", "gauge",
             "1 when the machine can hold the battery at a limit.", flag(state.supported));
    w.single("velko_charge_limit_enabled", "gauge", "1 when charge limiting is on.",
             flag(config.enabled));
    // Dividing by 100.0 keeps the result fractional even for an integer limit: 80 gives 0.8, where
    // integer division would give 0.
    w.single("velko_charge_limit_ratio", "gauge", "The charge limit.", config.limit / 100.0);
    w.single("velko_charge_paused", "gauge", "1 while charging is paused at the limit.",
             flag(state.chargingPaused));
    w.single("velko_charge_adapter_off", "gauge",
             "1 while the adapter is cut to discharge to the limit.", flag(state.adapterOff));
    w.family("velko_charge_status", "gauge", "The charge controller's status text, always 1.");
    // The status text is a label value, so each different text is a series of its own and only the
    // present one is written.
    w.sample({{"status", state.status}}, 1);
}

// Writes session counts, then token use and plan limits, each of the last two only once State says
// they have been read. Until then their headers are missing too, so unread figures cannot be
// mistaken for zero use.
void agents(Writer& w, const State& st) {
    std::map<std::string, double> sessions;
    // operator[] starts a new agent at 0, so three sessions of one agent add up to 3. An agent
    // without a session has no sample at all.
    for (const auto& a : st.agents) sessions[a.agent] += 1;
    w.family("velko_agent_sessions", "gauge", "Running coding-agent sessions by agent.");
    for (const auto& [agent, n] : sessions) w.sample({{"agent", agent}}, n);
    if (st.tokensRead) {
        w.family("velko_agent_tokens", "gauge", "Tokens used today by agent, account and kind.");
        // Writes four samples under whichever family was started last, so it may only be called
        // before velko_agent_model_tokens begins.
        auto kinds = [&](const std::string& agent, const std::string& account,
                         const TokenUsage& u) {
            w.sample({{"agent", agent}, {"account", account}, {"kind", "input"}},
                     static_cast<double>(u.input));
            w.sample({{"agent", agent}, {"account", account}, {"kind", "output"}},
                     static_cast<double>(u.output));
            w.sample({{"agent", agent}, {"account", account}, {"kind", "cache_read"}},
                     static_cast<double>(u.cacheRead));
            w.sample({{"agent", agent}, {"account", account}, {"kind", "cache_write"}},
                     static_cast<double>(u.cacheWrite));
        };
        for (const auto& [label, u] : st.claudeTokens) kinds("claude", label, u);
        // Codex has a single usage record in State and so gets a fixed account label, whereas the
        // Claude figures come with one label per account.
        kinds("codex", "Codex", st.codexTokens);
        w.family("velko_agent_model_tokens", "gauge",
                 "Tokens used today by agent, account and model.");
        // A second pass over the same accounts is needed because the per-model figures belong to
        // another family and could not be written in the first loop.
        for (const auto& [label, u] : st.claudeTokens)
            for (const auto& [model, n] : u.byModel)
                w.sample({{"agent", "claude"}, {"account", label}, {"model", model}},
                         static_cast<double>(n));
        for (const auto& [model, n] : st.codexTokens.byModel)
            w.sample({{"agent", "codex"}, {"account", "Codex"}, {"model", model}},
                     static_cast<double>(n));
    }
    if (st.limitsRead) {
        w.family("velko_plan_limit_used_ratio", "gauge", "Share of each plan window used.");
        // Entries with an error are left out here and reported in velko_plan_limit_error instead,
        // so a failed read does not show up as 0 use. A usedPercent of 42 becomes 0.42.
        for (const auto& l : st.limits)
            if (!l.error)
                w.sample({{"provider", l.provider}, {"window", l.window}, {"plan", l.plan}},
                         l.usedPercent / 100);
        w.family("velko_plan_limit_resets_timestamp_seconds", "gauge",
                 "When each plan window resets.");
        // The reset time is optional; a window without one still has its used share above but gets
        // no sample here.
        for (const auto& l : st.limits)
            if (!l.error && l.resetsAt)
                w.sample({{"provider", l.provider}, {"window", l.window}}, *l.resetsAt);
        w.family("velko_plan_limit_error", "gauge",
                 "1 for a provider whose limits could not be read.");
        // The error text goes into a label, and a provider that was read without error gets no
        // sample rather than a 0.
        for (const auto& l : st.limits)
            if (l.error) w.sample({{"provider", l.provider}, {"error", *l.error}}, 1);
    }
}

void problems(Writer& w, const State& st) {
    std::map<std::string, double> on;
    // Each kind starts at 0 so that its series goes back to 0 when the problem ends instead of
    // disappearing, which alert rules handle less well.
    for (const auto& k : problemKinds()) on[k] = 0;
    const auto sentences = Diagnosis::problems(st.snapshot);
    // Several sentences of one kind collapse into a single 1, while velko_problems counts
    // sentences: two apps busy on the CPU give 1 for app_cpu but add 2 to the count.
    for (const auto& p : sentences) on[problemKind(p)] = 1;
    w.family("velko_problem", "gauge",
             "1 while the diagnosis reports a problem of this kind, else 0.");
    // Only the kinds in the list are written, so a kind that problemKind returns must also be
    // listed in problemKinds or it would be dropped without notice.
    for (const auto& k : problemKinds()) w.sample({{"kind", k}}, on[k]);
    w.single("velko_problems", "gauge", "Number of problems the diagnosis reports.",
             static_cast<double>(sentences.size()));
}

// The steady clock is not moved by changes to the system time. Its starting point is arbitrary, so
// only the difference between two readings has a meaning.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const std::vector<std::string>& problemKinds() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // order here is the order of the velko_problem samples, and the names are label values that
    // saved queries may depend on.
    static const std::vector<std::string> kinds{
        "memory_critical", "memory_pressure", "cpu_busy",   "hot",  "disk_almost_full",
        "battery_worn",    "app_cpu",         "app_memory", "other"};
    return kinds;
}

// Recognises a diagnosis sentence by its wording, so a reworded sentence falls through to "other"
// until the match here is changed too. The first match wins: "CPU is busy at Home is using 90%
// CPU." is an app's sentence and gives app_cpu, not cpu_busy.
std::string problemKind(std::string_view s) {
    // App sentences first: an app's name is free text and may read like a machine sentence.
    if (s.ends_with(" of memory.") && s.find(" is using ") != std::string_view::npos)
        return "app_memory";
    if (s.ends_with(" CPU.") && s.find(" is using ") != std::string_view::npos) return "app_cpu";
    if (s.starts_with("Memory is critically low")) return "memory_critical";
    if (s.starts_with("Memory pressure is elevated")) return "memory_pressure";
    if (s.starts_with("CPU is busy at")) return "cpu_busy";
    // Searched for anywhere in the sentence, unlike its neighbours, because what is hot is named
    // before these words.
    if (s.find("is running hot") != std::string_view::npos) return "hot";
    if (s.starts_with("Startup disk is almost full")) return "disk_almost_full";
    if (s.starts_with("Battery health is")) return "battery_worn";
    return "other";
}

// Renders one whole scrape from the given state. All sections share one Writer, so they must run
// one after another, and the scrape's own duration is measured near the end to take in the work
// before it.
std::string exposition(const State& state, const ExpositionOptions& options) {
    Writer w(options.openMetrics);
    machine(w, state);
    apps(w, state);
    helperAndCharge(w, state);
    agents(w, state);
    problems(w, state);
    w.single("velko_samples_total", "counter", "Samples the server has taken.",
             static_cast<double>(state.samples));
    w.single("velko_sample_duration_seconds", "gauge", "How long the latest sample took.",
             state.sampleSeconds);
    // A sample dated after options.now would give a negative age, which is raised to 0. Before the
    // first sample the age is 0 as well, as the snapshot's date means nothing yet.
    w.single("velko_sample_age_seconds", "gauge", "Age of the sample this scrape shows.",
             state.samples > 0 ? std::max(0.0, options.now - state.snapshot.date) : 0);
    // A caller that passes renderStarted must take it from the steady clock, in seconds, because
    // it is subtracted from monotonicSeconds below; a wall-clock time would give a meaningless
    // duration.
    const double started = options.renderStarted > 0 ? options.renderStarted : monotonicSeconds();
    w.single("velko_scrape_duration_seconds", "gauge", "Time spent building this scrape's answer.",
             std::max(0.0, monotonicSeconds() - started));
    return w.finish();
}

// Must be called with the same flag as ExpositionOptions::openMetrics, since the two formats
// differ in counter headers and in the closing marker.
const char* expositionContentType(bool openMetrics) {
    return openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                       : "text/plain; version=0.0.4; charset=utf-8";
}

bool wantsOpenMetrics(std::string_view accept) {
    // Prometheus lists OpenMetrics first when it wants it; a q=0 entry refuses it.
    size_t at = accept.find("application/openmetrics-text");
    if (at == std::string_view::npos) return false;
    std::string_view entry = accept.substr(at);
    // Keeps only this media type's own parameters, so a weight given to a later type is not taken
    // for this one. Without a comma, find returns npos and the rest of the header is kept.
    entry = entry.substr(0, entry.find(','));
    // Dropping the spaces lets "; q=0" and ";q=0" match the same patterns.
    std::string compact;
    for (char c : entry)
        if (c != ' ') compact += c;
    // A zero weight counts as a refusal at the end of the entry or before another parameter. With
    // ";q=0.5" none of the three patterns matches, so OpenMetrics is used.
    return compact.find(";q=0;") == std::string::npos && !compact.ends_with(";q=0") &&
           compact.find(";q=0.0") == std::string::npos;
}

}  // namespace velko::serve
