/*
 * Lays out the commands' tables and takes the samples they work on. The table functions turn each
 * record into a row of strings, with the header as the first row, and pass them to the one layout
 * routine, which measures all rows before it writes any. The snapshot functions differ in how they
 * sample, but both put the demo data on last, after the monitor has ticked.
 */
#include "TextOutput.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velko/DemoData.hpp"
#include "velko/Format.hpp"
#include "velko/Monitor.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {
namespace {

// Characters in UTF-8 text: every byte that does not continue a sequence.
size_t width(const std::string& text) {
    // Continuation bytes have the form 10xxxxxx. The degree sign is the bytes C2 B0: C2 counts and
    // B0 does not, giving 1. Double-width characters count as one too.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& rightAligned) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the widths grow to fit the longest, and a short row simply
        // ends early.
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            if (c > 0) line += "  ";
            // Cannot go below zero, since the first pass made each width at least that of every
            // cell in its column. With widths of 5, a 3-character cell gets 2 blanks.
            const std::string pad(widths[c] - width(row[c]), ' ');
            // Columns past the end of the flags are left-aligned, so an empty list aligns
            // everything left and callers need only name columns up to the last right-aligned one.
            const bool right = c < rightAligned.size() && rightAligned[c];
            line += right ? pad + row[c] : row[c] + pad;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        out += '\n';
    }
    return out;
}

std::string appTable(const std::vector<Queries::AppRow>& rows, std::optional<Metric> ranked) {
    // The star is part of the header cell, so it counts towards the column's width and the
    // alignment holds.
    auto title = [&](const char* name, Metric m) {
        return std::string(name) + (ranked && *ranked == m ? "*" : "");
    };
    std::vector<std::vector<std::string>> cells{
        {"APP", "PID", "PROCS", title("CPU", Metric::cpu), title("MEMORY", Metric::memory),
         title("ENERGY", Metric::power), title("GPU", Metric::gpu), title("DISK R/W", Metric::disk),
         title("NET IN/OUT", Metric::network)}};
    for (const auto& r : rows) {
        cells.push_back({r.name, std::to_string(r.pid),
                         Fmt::number(static_cast<int64_t>(r.processes)), Fmt::cpu(r.cpuPercent),
                         Fmt::bytes(static_cast<double>(r.memory)), Fmt::watts(r.powerW),
                         Fmt::percent(r.gpuPercent),
                         Fmt::shortRate(r.diskReadBps) + "/" + Fmt::shortRate(r.diskWriteBps),
                         Fmt::shortRate(r.netInBps) + "/" + Fmt::shortRate(r.netOutBps)});
    }
    // One flag for each of the nine columns: the name is left-aligned and the figures
    // right-aligned. A new column needs its flag at the same position.
    return table(cells, {false, true, true, true, true, true, true, true, true});
}

std::string matchesTable(const std::vector<Queries::AppRow>& rows) {
    std::string out = appTable(rows);
    for (const auto& r : rows) {
        // An app without matching processes keeps its row in the table above but gets no section
        // of its own.
        if (!r.matchingProcesses || r.matchingProcesses->empty()) continue;
        const auto& matching = *r.matchingProcesses;
        std::vector<std::vector<std::string>> cells{{"  " + r.name, "PID", "CPU", "MEMORY"}};
        for (const auto& p : matching)
            cells.push_back({"    " + p.name, std::to_string(p.pid), Fmt::cpu(p.cpu),
                             Fmt::bytes(static_cast<double>(p.memory))});
        out += '\n' + table(cells, {false, true, true, true});
        // The note appears only when the app has more processes than are listed: 12 in total with
        // 3 matching gives "(12 processes in all)", and 3 with 3 gives nothing.
        const auto all = static_cast<int64_t>(r.processes);
        if (all > static_cast<int64_t>(matching.size()))
            out += "    (" + Fmt::number(all) + " processes in all)\n";
    }
    return out;
}

std::string portsTable(const std::vector<PortOwner>& owners) {
    std::vector<std::vector<std::string>> cells{
        {"PORT", "ADDRESS", "PID", "PROCESS", "HELD BY", "REACHABLE FROM"}};
    for (const auto& o : owners) {
        const auto& l = o.port;
        std::string holder =
            o.holderName.empty() ? o.holderKind : o.holderKind + " " + o.holderName;
        // A holder this user may not read, with no helper to ask.
        if (!l.ownerKnown) holder = "unknown (not readable without the helper)";
        // When the owner is not known, the pid and process name are replaced by "?", so whatever
        // those fields hold is not shown as fact.
        cells.push_back({std::to_string(l.port), l.address,
                         l.ownerKnown ? std::to_string(l.pid) : "?",
                         l.ownerKnown ? l.processName : "?", holder,
                         l.isLocalOnly ? "this machine" : "network"});
    }
    return table(cells, {true, false, true});
}

std::string awakeTable(const std::vector<Queries::AwakeEntry>& entries) {
    std::vector<std::vector<std::string>> cells{{"PID", "PROCESS", "TYPE", "REASON"}};
    for (const auto& e : entries) cells.push_back({e.pid, e.process, e.type, e.reason});
    return table(cells, {true});
}

void applyDemoData(const Context& ctx, const Monitor& monitor, Snapshot& snapshot) {
    // The monitor's tick is read here, so this has to follow the sample it belongs to.
    if (ctx.demoData) DemoData::overlay(snapshot, monitor.tick());
}

Snapshot warmSnapshot(const Context& ctx, Monitor& monitor) {
    Snapshot s = monitor.warmSample(true, oneShotRateSeconds);
    applyDemoData(ctx, monitor, s);
    return s;
}

std::vector<ProcessSample> sampleHolders(const std::vector<int32_t>& pids, bool identityOnly) {
    // The reader lives for this one call, so nothing carries over between calls, and both switches
    // must be set before it samples.
    ProcessReader reader;
    reader.netEnabled = false;
    reader.identityOnly = identityOnly;
    return reader.sampleFor(pids);
}

Snapshot coldSnapshot(const Context& ctx, Monitor& monitor) {
    Snapshot s = monitor.sample(true);
    applyDemoData(ctx, monitor, s);
    return s;
}

std::string decimal(double value, int digits) {
    // Infinity and NaN would otherwise print as words, so they become 0 and still get their
    // digits: "0.00" for two.
    if (!std::isfinite(value)) value = 0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    // A value too long for the 64-byte buffer in fixed notation, such as 1e80, gives a plain "0"
    // without decimals.
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace velko::cli
