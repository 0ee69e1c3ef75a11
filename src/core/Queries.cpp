/*
 * Turns a snapshot of the machine into rows for output, and answers questions about its apps:
 * which rank highest, which match a search, what keeps the machine awake, and whether one may be
 * quit. The row builders share round1 and appRow, so a figure is rounded the same way wherever it
 * appears, and the to_json overloads fix the key names. The awake path runs the platform's tool,
 * picks a parser by the format the platform states, and reduces each dialect to AwakeEntry.
 * Quitting takes two steps: canQuit only finds the group and words a verdict, while quit acts on a
 * group it is handed and repeats none of those checks.
 */
#include "velko/Queries.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "FileText.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Diagnosis.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Numbers.hpp"
#include "velko/Shell.hpp"
#include "velko/Text.hpp"

namespace velko::Queries {
namespace {

std::string lower(const std::string& s) { return text::lowercased(s); }

// Returns a view into the caller's text, so it must not outlive that text; all-blank input gives
// an empty view. The casts matter because std::isspace is undefined for negative char values,
// which bytes of UTF-8 text can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

using toolbox::lines;

// The level is cut into ranges rather than matched exactly, so an in-between value still gets a
// word: 1 is Normal, 2 and 3 are Warning, 4 is Critical.
const char* pressureText(int64_t level) {
    if (level < 2) return "Normal";
    if (level <= 3) return "Warning";
    return "Critical";
}

// A battery's figures; percent and health are empty when it reports no capacity at all.
StatusBattery batteryRow(const BatteryStats& b) {
    StatusBattery row;
    // Without a known capacity both fields stay unset, so a reader can tell "not reported" from a
    // real 0 percent.
    if (b.capacityKnown) {
        row.percent = round1(b.percent);
        row.health = round1(b.health);
    }
    row.charging = b.isCharging;
    row.pluggedIn = b.isPluggedIn;
    row.minutesRemaining = b.timeRemaining;
    row.cycles = b.cycleCount;
    row.powerW = round1(b.powerW);
    return row;
}

}  // namespace

// Rounds to one decimal, halves away from zero: 12.34 becomes 123.4, then 123, then 12.3. Anything
// nearer to zero than 0.05 comes out as zero.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

StatusRow status(const Snapshot& s) {
    StatusRow row;
    row.cpu = {.percent = round1(s.cpu.total),
               .user = round1(s.cpu.user),
               .system = round1(s.cpu.system),
               .load = {},
               .cores = s.cpu.coreCount,
               .chip = s.cpu.brand};
    for (double l : s.cpu.loadAverage) row.cpu.load.push_back(round1(l));
    row.memory = {.used = s.memory.used,
                  .total = s.memory.total,
                  .swap = s.memory.swapUsed,
                  .app = s.memory.app,
                  .wired = s.memory.wired,
                  .compressed = s.memory.compressed,
                  .pressure = pressureText(s.memory.pressureLevel)};
    // The list is created before the loop, so a machine with no graphics card reports an empty
    // list and not a missing one. The cards themselves leave their own devices unset, which ends
    // the nesting at one level.
    auto& cards = row.gpu.devices.emplace();
    for (const auto& g : s.gpu.devices)
        cards.push_back(
            {.percent = g.utilization, .name = g.name, .memory = g.memoryUsed, .devices = {}});
    row.gpu.percent = s.gpu.utilization;
    row.gpu.name = s.gpu.name;
    row.gpu.memory = s.gpu.memoryUsed;
    // The disk sizes describe the root volume alone, while the rates are the snapshot's overall
    // ones. With no root volume the sizes are 0.
    auto root = s.disk.root();
    row.disk = {.readBps = round1(s.disk.readBps),
                .writeBps = round1(s.disk.writeBps),
                .free = root ? root->free : 0,
                .used = root ? root->used() : 0,
                .total = root ? root->total : 0};
    row.network = {.downBps = round1(s.network.downBps),
                   .upBps = round1(s.network.upBps),
                   .interface = s.network.interfaceName};
    row.heat = {.cpuC = round1(s.sensors.cpuTemp),
                .gpuC = round1(s.sensors.gpuTemp),
                .hottestC = round1(s.sensors.hottest),
                .hottest = s.sensors.hottestName};
    for (const auto& f : s.sensors.fans)
        row.fans.push_back({.name = f.name,
                            .rpm = saturatingInt64(f.rpm),
                            .maxRPM = saturatingInt64(f.maxRPM),
                            .manual = f.manual});
    row.power = {.cpuW = round1(s.power.cpuW),
                 .gpuW = round1(s.power.gpuW),
                 .aneW = round1(s.power.aneW),
                 .dramW = round1(s.power.dramW)};
    row.processes = s.processCount;
    row.apps = s.apps.size();
    row.problems = Diagnosis::problems(s);
    // Battery figures exist in the row only when a battery is present. The outer row holds the
    // combined figures, and its batteries list holds one named row for each battery, built by the
    // same helper.
    if (s.battery.present) {
        auto& whole = row.battery.emplace(batteryRow(s.battery));
        auto& each = whole.batteries.emplace();
        for (const auto& b : s.battery.batteries) {
            StatusBattery one = batteryRow(b);
            one.name = b.name;
            each.push_back(std::move(one));
        }
    }
    return row;
}

void to_json(nlohmann::json& j, const ProcessMatch& p) {
    j = {{"pid", p.pid}, {"name", p.name}, {"cpu", p.cpu}, {"memory", p.memory}};
}

// The JSON library finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of its type. The keys are spelled here independently of the field names: renaming a
// field leaves the output alone, renaming a key changes it.
void to_json(nlohmann::json& j, const AppRow& r) {
    j = {{"name", r.name},
         {"bundle_id", r.bundleID},
         {"processes", r.processes},
         {"pid", r.pid},
         {"cpu_percent", r.cpuPercent},
         {"memory", r.memory},
         {"power_w", r.powerW},
         {"gpu_percent", r.gpuPercent},
         {"disk_read_bps", r.diskReadBps},
         {"disk_write_bps", r.diskWriteBps},
         {"net_in_bps", r.netInBps},
         {"net_out_bps", r.netOutBps}};
    // Written only when set: rows from find carry the key, even with an empty list, and rows from
    // top do not.
    if (r.matchingProcesses) j["matching_processes"] = *r.matchingProcesses;
}

AppRow appRow(const AppGroup& g) {
    AppRow r;
    r.name = g.name;
    // A group without a bundle id gives an empty string, so the JSON key is present in each row.
    r.bundleID = g.bundleID.value_or("");
    r.processes = g.processes.size();
    r.pid = g.mainPid();
    r.cpuPercent = round1(g.cpu());
    r.memory = g.memory();
    r.powerW = round1(g.powerW());
    r.gpuPercent = round1(g.gpu());
    r.diskReadBps = round1(g.diskReadBps());
    r.diskWriteBps = round1(g.diskWriteBps());
    r.netInBps = round1(g.netInBps());
    r.netOutBps = round1(g.netOutBps());
    return r;
}

// Sorts pointers into the snapshot, so groups are not copied and only those within the limit are
// turned into rows. The sort is stable: apps with equal values keep their snapshot order and do
// not swap places between calls.
std::vector<AppRow> top(const Snapshot& s, Metric metric, int64_t limit) {
    std::vector<const AppGroup*> order;
    for (const auto& g : s.apps) order.push_back(&g);
    std::stable_sort(order.begin(), order.end(), [&](const AppGroup* a, const AppGroup* b) {
        return metric.value(*a) > metric.value(*b);
    });
    std::vector<AppRow> out;
    for (const auto* g : order) {
        // A negative limit counts as 0 and gives no rows. The size is cast to signed so that both
        // sides compare as int64_t.
        if (static_cast<int64_t>(out.size()) >= std::max<int64_t>(limit, 0)) break;
        out.push_back(appRow(*g));
    }
    return out;
}

// A group is kept when the query matches it as a whole; its processes are then tested one by one
// to show which of them match. The rows are ordered by CPU use, highest first, with ties in
// snapshot order.
std::vector<AppRow> find(const Snapshot& s, std::string_view query, const PortsMap& ports) {
    FilterQuery q(query);
    std::vector<const AppGroup*> kept;
    for (const auto& g : s.apps)
        if (q.matches(g, ports)) kept.push_back(&g);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const AppGroup* a, const AppGroup* b) { return a->cpu() > b->cpu(); });
    std::vector<AppRow> out;
    for (const auto* g : kept) {
        AppRow row = appRow(*g);
        // Created before the loop, so a group that matches while none of its processes do still
        // gets an empty list.
        auto& matching = row.matchingProcesses.emplace();
        for (const auto& p : g->processes) {
            // Caps the list at the first 20 matches in the group's own order, not the 20 busiest.
            // The row's process count still covers the whole group.
            if (matching.size() >= 20) break;
            if (!q.matches(p, g->name, ports)) continue;
            matching.push_back({p.pid, p.name, round1(p.cpu), p.memory});
        }
        out.push_back(std::move(row));
    }
    return out;
}

void to_json(nlohmann::json& j, const AwakeEntry& e) {
    j = {{"pid", e.pid}, {"process", e.process}, {"type", e.type}, {"reason", e.reason}};
    // The mode exists only for inhibitor locks; entries from parseAssertions leave it unset, and
    // the key is then absent.
    if (e.mode) j["mode"] = *e.mode;
}

// Reads only the lines between the "Listed by owning process" heading and the "Kernel Assertions"
// one. A line such as: pid 123(tool): PreventSleep named: "Backup" gives pid 123, process tool,
// type PreventSleep and reason Backup. Lines of another shape are skipped.
std::vector<AwakeEntry> parseAssertions(std::string_view output) {
    std::vector<AwakeEntry> out;
    bool inSection = false;
    for (auto raw : lines(output)) {
        if (raw.empty()) continue;
        if (raw.find("Listed by owning process") != std::string_view::npos) {
            inSection = true;
            continue;
        }
        if (raw.find("Kernel Assertions") != std::string_view::npos) {
            inSection = false;
            continue;
        }
        if (!inSection) continue;
        auto line = trim(raw);
        if (line.rfind("pid ", 0) != 0) continue;
        auto open = line.find('(');
        auto close = line.find(')');
        if (open == std::string_view::npos || close == std::string_view::npos) continue;
        if (close < open) continue;  // nothing sensible lies between them
        // The pid starts after the four characters of "pid " and runs up to the parenthesis: with
        // the parenthesis at index 7, three characters are taken. It stays text and is not checked
        // for digits.
        std::string pid(line.substr(4, open > 4 ? open - 4 : 0));
        std::string process(line.substr(open + 1, close - open - 1));
        std::string_view after = line.substr(close + 1);
        std::string type;
        // Walks the words after the process name and takes the first that begins with a known
        // prefix as the type. If none does, the type stays empty and the entry is still reported.
        for (size_t i = 0; i < after.size();) {
            while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
            size_t start = i;
            while (i < after.size() && after[i] != ' ' && after[i] != '\t') ++i;
            auto word = after.substr(start, i - start);
            if (word.empty()) break;
            for (std::string_view prefix : {"Prevent", "NoIdle", "NoDisplay", "UserIsActive"}) {
                if (word.starts_with(prefix)) {
                    type = std::string(word);
                    break;
                }
            }
            if (!type.empty()) break;
        }
        std::string reason;
        if (auto named = after.find("named: "); named != std::string_view::npos) {
            // Skips the seven characters of "named: "; the loops below then strip the quotes at
            // both ends and leave those inside the reason alone.
            auto r = after.substr(named + 7);
            while (!r.empty() && r.front() == '"') r.remove_prefix(1);
            while (!r.empty() && r.back() == '"') r.remove_suffix(1);
            reason = std::string(r);
        }
        out.push_back({pid, process, type, reason, std::nullopt});
    }
    return out;
}

namespace {

// The words are views into the row, so they are valid only as long as the row's text. A run of
// blanks separates just once, and no empty words come out.
std::vector<std::string_view> words(std::string_view row) {
    std::vector<std::string_view> w;
    for (size_t i = 0; i < row.size();) {
        while (i < row.size() && std::isspace(static_cast<unsigned char>(row[i]))) ++i;
        size_t start = i;
        while (i < row.size() && !std::isspace(static_cast<unsigned char>(row[i]))) ++i;
        if (i > start) w.push_back(row.substr(start, i - start));
    }
    return w;
}

// Empty text is not a number here, which lets callers pass what is left after removing a sign. The
// range test accepts ASCII digits only, whatever the locale.
bool allDigits(std::string_view w) {
    return !w.empty() &&
           std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AwakeEntry inhibitor(std::string pid, std::string process, std::string what, std::string why,
                     std::string mode) {
    return {std::move(pid), std::move(process), std::move(what), std::move(why), std::move(mode)};
}

// The table: WHO UID USER PID COMM WHAT WHY MODE. WHO and WHY may hold blanks, so a
// row is read around its fixed middle: the first "UID USER PID" run of words, then
// COMM and WHAT, then WHY up to the last word, MODE.
void parseInhibitorTable(std::string_view output, std::vector<AwakeEntry>& out) {
    for (auto row : lines(output)) {
        const auto w = words(row);
        // Seven words are the least a row can have, with one-word names and an empty WHY. Shorter
        // lines and the heading hold no lock.
        if (w.size() < 7 || w[0] == "WHO") continue;
        // The search starts at 1 because WHO takes at least one word, and stops while COMM and
        // WHAT still exist. For "GNOME Shell 1000 ada 1950 gnome-shell sleep Lock screen delay" it
        // settles at i = 2: PID is word 4, COMM word 5, WHAT word 6, WHY words 7 and 8, and MODE
        // the last.
        for (size_t i = 1; i + 4 < w.size(); ++i) {
            if (!allDigits(w[i]) || !allDigits(w[i + 2])) continue;
            std::string why;
            for (size_t k = i + 5; k + 1 < w.size(); ++k) {
                // WHY is joined again from its words, so column padding or repeated blanks inside
                // it become one space.
                if (!why.empty()) why.push_back(' ');
                why.append(w[k]);
            }
            out.push_back(inhibitor(std::string(w[i + 2]), std::string(w[i + 3]),
                                    std::string(w[i + 4]), why, std::string(w.back())));
            // Only the first fit counts; going on could find digits inside WHY and report the same
            // lock twice.
            break;
        }
    }
}

// The blocks of older releases, one field a line and a blank line after each lock:
//      Who: GNOME Shell (UID 1000/ada, PID 1950/gnome-shell)
//     What: sleep
//      Why: GNOME needs to lock the screen
//     Mode: delay
void parseInhibitorBlocks(std::string_view output, std::vector<AwakeEntry>& out) {
    std::string pid, process, what, why, mode;
    bool any = false;
    // Stores the lock being gathered, if a Who line has begun one, and clears the fields so
    // nothing leaks into the next. Calling it twice in a row adds nothing the second time.
    auto finish = [&] {
        if (any) out.push_back(inhibitor(pid, process, what, why, mode));
        pid.clear(), process.clear(), what.clear(), why.clear(), mode.clear();
        any = false;
    };
    for (auto raw : lines(output)) {
        const auto line = trim(raw);
        if (line.empty()) {
            finish();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Splitting at the first colon leaves later ones in the value, so "What: sleep:idle" keeps
        // both of its parts.
        const auto key = line.substr(0, colon);
        const auto value = trim(line.substr(colon + 1));
        if (key == "Who") {
            // A new Who also ends the lock before it, so two blocks with no blank line between
            // them stay separate.
            finish();
            any = true;
            // "… (UID u/user, PID p/comm)": the last parenthesis holds the ids.
            if (auto at = value.rfind("PID "); at != std::string_view::npos) {
                // For "PID 1950/gnome-shell)" the part before the slash is the pid, and the rest,
                // less its closing parenthesis, is the process. Searching from the end of the
                // value passes over a "PID " inside the owner's own name.
                auto rest = value.substr(at + 4);
                auto slash = rest.find('/');
                pid = std::string(rest.substr(0, slash));
                if (slash != std::string_view::npos) {
                    auto comm = rest.substr(slash + 1);
                    if (!comm.empty() && comm.back() == ')') comm.remove_suffix(1);
                    process = std::string(comm);
                }
                // A pid that is not a plain number is dropped, but the lock and its process name
                // are kept.
                if (!allDigits(pid)) pid.clear();
            }
        } else if (key == "What") {
            what = std::string(value);
        } else if (key == "Why") {
            why = std::string(value);
        } else if (key == "Mode") {
            mode = std::string(value);
        }
    }
    // The last block may end with the output and not with a blank line.
    finish();
}

}  // namespace

// The first line that begins with either heading decides the layout for the whole output. With
// neither heading the table parser is used, which gives an empty list when no row fits.
std::vector<AwakeEntry> parseInhibitors(std::string_view output) {
    std::vector<AwakeEntry> out;
    bool blocks = false;
    for (auto row : lines(output)) {
        const auto line = trim(row);
        if (line.starts_with("Who:")) {
            blocks = true;
            break;
        }
        if (line.starts_with("WHO ")) break;
    }
    if (blocks)
        parseInhibitorBlocks(output, out);
    else
        parseInhibitorTable(output, out);
    return out;
}

// Tells whether a lock holds off sleep for as long as it is held: its mode must be exactly
// "block", so a "delay" lock does not count. WHAT is a colon-separated list compared part by part:
// "shutdown:idle" fails on the first part, then matches "idle".
bool keepsAwake(const AwakeEntry& inhibitorLock) {
    if (inhibitorLock.mode != "block") return false;
    std::string_view what = inhibitorLock.type;
    while (!what.empty()) {
        const auto colon = what.find(':');
        const auto one = what.substr(0, colon);
        if (one == "sleep" || one == "idle") return true;
        if (colon == std::string_view::npos) break;
        what.remove_prefix(colon + 1);
    }
    return false;
}

AwakeReport awakeReport() {
    AwakeReport report;
    const auto tool = platform::system().session->awakeTool();
    // A platform that names no tool gets the report as constructed, with no entries and no reason.
    if (!tool) return report;
    const auto path = Shell::which(tool->program);
    if (!path) {
        report.available = false;
        report.reason =
            tool->program + " is not installed, so what keeps this machine awake is unknown.";
        return report;
    }
    const auto r = Shell::runWithStatus(*path, tool->arguments, 5);
    if (r.status != 0) {
        // The reason is chosen in steps: the first line of the tool's output, replaced by the
        // time-out text when the status is -2, and the exit status when there is still nothing to
        // say.
        std::string why = std::string(trim(r.output));
        if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
        if (r.status == -2) why = "it did not answer within 5 s";
        if (why.empty()) why = "it exited with status " + std::to_string(r.status);
        report.available = false;
        report.reason =
            "Couldn't ask " + tool->program + " what keeps this machine awake: " + why + ".";
        return report;
    }
    if (tool->format == platform::AwakeTool::Format::assertions) {
        report.entries = parseAssertions(r.output);
    } else {
        // Inhibitor output also lists locks that do not stop sleep, so it is filtered; assertions
        // are reported as parsed.
        for (auto& lock : parseInhibitors(r.output))
            if (keepsAwake(lock)) report.entries.push_back(std::move(lock));
    }
    return report;
}

// Drops the report's availability and reason, so an empty list can also mean that the tool is
// absent or failed. Callers that must tell these apart need awakeReport.
std::vector<AwakeEntry> awake() { return awakeReport().entries; }

// Looks for the app in order of certainty: process id, then whole name or bundle id, then part of
// a name, the last two ignoring case. A refusal for a protected app still carries the group, so
// the caller can tell it from no match.
QuitVerdict canQuit(const Snapshot& s, const std::string& name) {
    const std::string_view query = trim(name);
    const AppGroup* found = nullptr;
    // Blank (an unset shell variable) names nothing, though every name contains it.
    if (query.empty())
        return {false, "No running app matches \u201c" + name + "\u201d.", std::nullopt};
    // A whole number is a process id before it is a name.
    const bool number =
        allDigits(query.front() == '-' || query.front() == '+' ? query.substr(1) : query);
    if (number) {
        int64_t pid = 0;
        // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+12"
        // is read as 12. "-5" parses and is then refused as not positive, and a number too large
        // for int64_t is refused through the error code.
        const auto [end, ec] = std::from_chars(query.data() + (query.front() == '+'),
                                               query.data() + query.size(), pid);
        if (ec != std::errc() || end != query.data() + query.size() || pid <= 0)
            return {false,
                    "No running app matches \u201c" + name +
                        "\u201d: process ids are whole numbers from 1.",
                    std::nullopt};
        for (const auto& g : s.apps) {
            for (const auto& p : g.processes)
                if (p.pid == pid) found = &g;
            if (found) break;
        }
    }
    const std::string q = lower(std::string(query));
    // A number that is no running process id falls through to here, so an app whose name is made
    // of digits can still be found.
    if (!found) {
        for (const auto& g : s.apps) {
            if (lower(g.name) == q || (g.bundleID && lower(*g.bundleID) == q)) {
                found = &g;
                break;
            }
        }
    }
    // Partial names are tried only after the whole list has been searched for an exact one: "code"
    // finds an app called Code even if Xcode comes earlier. Among partial matches the first in
    // snapshot order wins.
    if (!found) {
        for (const auto& g : s.apps) {
            if (lower(g.name).find(q) != std::string::npos) {
                found = &g;
                break;
            }
        }
    }
    if (!found) return {false, "No running app matches \u201c" + name + "\u201d.", std::nullopt};
    if (found->id == AppGrouper::systemKey() || found->isSystem())
        return {false,
                found->name + " is part of " + AppGrouper::systemName() + " and won't be quit.",
                *found};
    // Comparing with an optional means that a group without a bundle id never matches.
    if (found->bundleID == std::optional<std::string>("com.velko.app"))
        return {false, "Velko won't quit itself this way.", *found};
    size_t n = found->processes.size();
    std::string verdict = "Quit " + found->name + "? " + std::to_string(n) + " process" +
                          (n == 1 ? "" : "es") + " will close.";
    if (auto session = platform::system().session; found->bundlePath && session)
        verdict += session->askToQuitNote();
    return {true, verdict, *found};
}

// Quotes and backslashes in the id are escaped, so they stay inside the AppleScript string and
// cannot end it early: a"b is written as a\"b.
std::string quitScript(const std::string& bundleID) {
    std::string quoted = "\"";
    for (char c : bundleID) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return "tell application id " + quoted + " to quit";
}

// Without force, an app with a bundle id is first asked to quit, and an accepted request ends the
// work here. Otherwise, or if the request fails, its processes are ended one by one; one failure
// does not stop the rest but makes the result false.
bool quit(const AppGroup& group, bool force) {
    auto& session = *platform::system().session;
    if (!force && group.bundleID && session.askToQuit(*group.bundleID)) return true;
    bool all = true;
    for (const auto& p : group.processes) {
        // On POSIX systems a pid of 0 or below addresses a group of processes, so such a value is
        // counted as a failure and never passed on.
        if (p.pid <= 0 || !session.endProcess(p.pid, force)) all = false;
    }
    return all;
}

// Maps each process to the ports it listens on, in the order the scan reports them. Processes that
// listen on nothing have no entry.
PortsMap listeningPorts(const std::vector<ProcessSample>& processes) {
    std::vector<std::pair<int32_t, std::string>> pids;
    pids.reserve(processes.size());
    for (const auto& p : processes) pids.emplace_back(p.pid, p.name);
    PortsMap ports;
    for (const auto& l : FDReader::scan(pids, false, true).listening) {
        auto& list = ports[l.pid];
        // A process may hold several listening sockets on one port, for instance for IPv4 and
        // IPv6; the port is listed once.
        if (std::find(list.begin(), list.end(), l.port) == list.end()) list.push_back(l.port);
    }
    return ports;
}

}  // namespace velko::Queries
