/*
 * Gathers what can be learned about one process into a ProcessDetails record and renders such a
 * record as plain text. details() reads the owner and start time and hands them to makeDetails(),
 * which resolves the path first, then the app bundle, then the signature, because each step feeds
 * the next; descriptors, family, sandbox and unit follow. Several platform services may be absent,
 * which costs just the fields they supply. Values from property lists and entitlements pass
 * through JSON into one text form, so the two read alike.
 */
#include "velko/Inspector.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "PlistFile.hpp"
#include "ProcInfo.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Format.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

VELKO_RECORD(ProcessConnection, VELKO_KEY(localAddress), VELKO_KEY(localPort),
             VELKO_KEY(remoteAddress), VELKO_KEY(remotePort), VELKO_KEY(state), VELKO_KEY(received),
             VELKO_KEY(sent))
VELKO_RECORD(ProcessDetails, VELKO_KEY(pid), VELKO_KEY(ppid), VELKO_KEY(parentName),
             VELKO_KEY(name), VELKO_KEY(executable), VELKO_KEY(architecture), VELKO_KEY(arguments),
             VELKO_KEY(environment), VELKO_KEY(user), VELKO_OPTIONAL_KEY(bundleID),
             VELKO_OPTIONAL_KEY(version), VELKO_OPTIONAL_KEY(bundlePath),
             VELKO_INSTANT_KEY(startTime), VELKO_KEY(signature), VELKO_KEY(teamID),
             VELKO_KEY(hardenedRuntime), VELKO_KEY(sandboxed), VELKO_KEY(entitlements),
             VELKO_KEY(cpuUser), VELKO_KEY(cpuSystem), VELKO_KEY(memory), VELKO_KEY(peakMemory),
             VELKO_KEY(threads), VELKO_KEY(pageIns), VELKO_KEY(bytesRead), VELKO_KEY(bytesWritten),
             VELKO_KEY(listeningPorts), VELKO_KEY(openFiles), VELKO_KEY(children),
             VELKO_KEY(launchedBy), VELKO_OPTIONAL_KEY(workingDirectory), VELKO_KEY(infoPlist),
             VELKO_OPTIONAL_KEY(unit), VELKO_LATER_KEY(connections), VELKO_OPTIONAL_KEY(sandbox))

namespace Inspector {
namespace {

// A property-list value as JSON, so nested values render the same way entitlements do.
nlohmann::json plistValue(plist_t node) {
    // Recurses into arrays and dictionaries, so the depth of the call stack follows the nesting of
    // the list.
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b != 0;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return v;
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return v;
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return text ? std::string(text, static_cast<size_t>(length)) : std::string();
        }
        case PLIST_ARRAY: {
            nlohmann::json out = nlohmann::json::array();
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                out.push_back(plistValue(plist_array_get_item(node, i)));
            return out;
        }
        case PLIST_DICT: {
            nlohmann::json out = nlohmann::json::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (it) {
                char* key = nullptr;
                plist_t value = nullptr;
                // The library allocates key for the caller, while value stays owned by the
                // dictionary, so key is freed and value is not. A null key marks the end of the
                // entries.
                plist_dict_next_item(node, it, &key, &value);
                if (!key) break;
                out[key] = plistValue(value);
                free(key);
            }
            free(it);
            return out;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            plist_get_data_ptr(node, &length);
            return "<" + std::to_string(length) + " bytes>";
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            // The result is Unix time in seconds with the fraction kept: sec 86400 with usec
            // 500000 gives 978393600.5.
            plist_get_date_val(node, &sec, &usec);
            // Property-list dates count from 2001-01-01.
            return static_cast<double>(sec) + 978307200.0 + usec / 1e6;
        }
        default:
            // Other node types become null, which valueText turns into an empty string.
            return nullptr;
    }
}

// A value as text: a text as itself, true as "1", a number in decimal, nested values
// in their compact JSON form.
std::string valueText(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    // signature() compares the sandbox entitlement with this "1", so the two must change together.
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    // Tested before the integer case, because is_number_integer() is also true for unsigned values
    // and large ones would not fit int64_t.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_float()) {
        // to_chars gives the shortest text that reads back as the same double, whatever the
        // locale: 0.5 becomes "0.5" and 2.0 becomes "2". The 32 bytes hold any double in that
        // form.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>());
        return ec == std::errc{} ? std::string(buf, end) : std::string();
    }
    if (v.is_null()) return "";
    return v.dump();
}

std::map<std::string, std::string> readInfoPlist(const std::string& bundlePath) {
    std::map<std::string, std::string> out;
    const Plist plist = readPlist(bundlePath + "/Contents/Info.plist");
    // A list that cannot be read, or whose root is no dictionary, gives an empty map.
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) return out;
    auto dict = plistValue(plist.get());
    // Only the top level is split into entries; a nested dictionary or array becomes one compact
    // JSON string.
    for (auto it = dict.begin(); it != dict.end(); ++it) out[it.key()] = valueText(it.value());
    return out;
}

std::string nameOf(int32_t pid) { return ProcInfo::name(pid, ProcInfo::path(pid)); }

// The pointer refers into all and is valid only while that vector stays unchanged; null means the
// pid was not sampled.
const ProcessSample* findSample(const std::vector<ProcessSample>& all, int32_t pid) {
    for (const auto& s : all)
        if (s.pid == pid) return &s;
    return nullptr;
}

// The process's TCP sockets, joined by identity with one read of the system's table.
std::vector<ProcessConnection> connectionsOf(int32_t pid) {
    auto& sys = platform::system();
    if (!sys.descriptors || !sys.network) return {};
    auto inodes = sys.descriptors->beginScan()->socketInodes(pid);
    // An empty answer ends the work before the system-wide table is read.
    if (!inodes || inodes->empty()) return {};
    auto table = sys.network->tcpSockets(true);
    if (!table) return {};
    // The map points into table, which must stay alive until the loop below is done. Inode 0
    // identifies no socket, so those rows are left out.
    std::unordered_map<uint64_t, const platform::TcpSocketTraffic*> byInode;
    for (const auto& s : table->sockets)
        if (s.inode != 0) byInode.emplace(s.inode, &s);
    std::vector<ProcessConnection> out;
    for (uint64_t inode : *inodes) {
        auto it = byInode.find(inode);
        if (it == byInode.end()) continue;  // not TCP, or closed meanwhile
        const auto& s = *it->second;
        out.push_back({s.localAddress, s.localPort, s.remoteAddress, s.remotePort, s.state,
                       s.received, s.sent});
    }
    return out;
}

}  // namespace

// Picks one description for a path in this order: the operating system's own locations, an
// installing package, then the code signature. An empty path, or one with no code object outside
// the system's locations, returns with summary still at its default.
Signature signature(const std::string& path) {
    Signature s;
    if (path.empty()) return s;
    auto& sys = platform::system();
    auto signing = sys.codeSigning;
    // The operating system's own locations are named as such whatever they carry.
    bool osOwn = false;
    // An empty prefix would match every path, so it is skipped.
    if (sys.facts)
        for (const auto& prefix : sys.facts->ownSignaturePrefixes())
            osOwn = osOwn || (!prefix.empty() && path.starts_with(prefix));
    // Where the OS signs nothing, the package that installed the file vouches for it.
    if (!osOwn && sys.apps) {
        // Gives "Package demo 1.2", or "Package demo" without a version. text() relies on this
        // prefix to recognise a packaged program.
        if (auto origin = sys.apps->packageOrigin(path)) {
            s.summary = "Package " + origin->package +
                        (origin->version.empty() ? "" : " " + origin->version);
            if (sys.facts) s.team = sys.facts->systemTeam();
            return s;
        }
    }
    // Where a store installed the app, the store's publisher stands as its team.
    if (!osOwn && sys.apps) s.team = sys.apps->publisher(path);
    // Three outcomes: true or false for code that was checked, and no value where there is no code
    // object or no signing service.
    std::optional<bool> valid = signing ? signing->validate(path) : std::nullopt;
    if (!valid && !osOwn) return s;  // no code object for this path
    std::optional<platform::SigningInformation> info;
    if (signing) info = signing->signingInformation(path, true);

    uint32_t flags = 0;
    std::optional<std::string> signer;
    if (info) {
        s.team = info->teamIdentifier.value_or("");
        flags = info->flags.value_or(0);
        if (info->entitlements && info->entitlements->is_object())
            for (auto it = info->entitlements->begin(); it != info->entitlements->end(); ++it)
                s.entitlements[it.key()] = valueText(it.value());
        if (!info->certificateSubjects.empty()) signer = info->certificateSubjects.front();
    }
    auto sandbox = s.entitlements.find("com.apple.security.app-sandbox");
    // A missing entitlement and one set to false both count as not sandboxed.
    s.sandboxed = sandbox != s.entitlements.end() && sandbox->second == "1";
    // osOwn is true only if sys.facts was present, so the pointer needs no second check.
    if (osOwn)
        s.summary = sys.facts->ownSignature();
    else if (signer)
        s.summary = *signer;
    else
        s.summary = (flags & platform::SigningInformation::adhocFlag) ? "Ad hoc" : "Unsigned";
    s.hardened = (flags & platform::SigningInformation::runtimeFlag) != 0;
    // Added for a failed check only, not for a missing one; "Unsigned" already says enough and
    // stays as it is.
    if (valid && !*valid && s.summary != "Unsigned") s.summary += " \u2014 invalid";
    return s;
}

std::string architecture(int32_t pid) {
    auto images = platform::system().executables;
    if (!images) return "Unknown";
    auto arch = images->processArchitecture(pid);
    if (!arch) return "Unknown";
    // Asked before appleSilicon(), since a translated process runs on such a machine and would
    // otherwise be reported as "Apple".
    if (arch->translated) return "Intel (Rosetta)";
    if (images->appleSilicon()) return "Apple";
    return arch->machine.empty() ? "Unknown" : arch->machine;
}

std::optional<ProcessDetails> details(int32_t pid, const std::vector<ProcessSample>& all) {
    // The owner is in the short record; the full one adds the start time.
    auto brief = ProcInfo::shortBsdInfo(pid);
    // Without the short record there is no owner to report, so no details are returned.
    if (!brief) return std::nullopt;
    auto full = ProcInfo::bsdInfo(pid);
    if (full)
        return makeDetails(pid, full->ppid, brief->uid, static_cast<Instant>(full->startSec), all);
    // With no start time available, the current instant is used, so text() shows a running time of
    // about zero.
    return makeDetails(pid, brief->ppid, brief->uid, currentInstant(), all);
}

ProcessDetails makeDetails(int32_t pid, int32_t ppid, uint32_t uid, Instant start,
                           const std::vector<ProcessSample>& all) {
    ProcessDetails d;
    d.pid = pid;
    d.ppid = ppid;
    d.executable = ProcInfo::path(pid);
    d.name = ProcInfo::name(pid, d.executable);
    auto args = ProcInfo::arguments(pid);
    d.arguments = std::move(args.args);
    d.environment = std::move(args.env);
    // The application as the sampler sees the process: on platforms whose apps are no
    // directories, the process itself (its sandbox, its unit) says which it is.
    const ProcessSample* own = findSample(all, pid);
    ProcessSample self;
    // self is a copy, so replacing its path below leaves the caller's sample alone. A process
    // missing from the samples gets a minimal one with just pid and start time.
    if (own) {
        self = *own;
    } else {
        self.pid = pid;
        self.startTime = start;
    }
    self.path = d.executable;
    auto bundle = BundleResolver::bundle(self);

    // The bundle is judged as a whole when there is one; a bare program is judged by its
    // executable.
    auto sig = signature(bundle ? bundle->path : d.executable);
    // A launcher that vouches for nothing (a desktop entry outside any package) leaves
    // the program's own origin to say what it is.
    if (bundle && sig.summary == "Unknown" && !d.executable.empty()) {
        auto program = signature(d.executable);
        if (program.team.empty())
            program.team = sig.team;  // the app's publisher, where only the app says
        sig = std::move(program);
    }
    d.signature = sig.summary;
    d.teamID = sig.team;
    d.hardenedRuntime = sig.hardened;
    d.sandboxed = sig.sandboxed;
    d.entitlements = sig.entitlements;

    if (auto times = ProcInfo::userTime(pid)) {
        d.cpuUser = times->first;
        d.cpuSystem = times->second;
    }
    auto& sys = platform::system();
    if (sys.processes) {
        const auto record = sys.processes->processRecord(pid);
        // The open record supplies memory only, so the disk counters keep their defaults in that
        // case.
        if (record.usage) {
            d.memory = record.usage->physFootprint;
            d.bytesRead = record.usage->diskBytesRead;
            d.bytesWritten = record.usage->diskBytesWritten;
        } else if (record.openUsage) {  // another user's process: its memory is no secret
            d.memory = record.openUsage->physFootprint;
        }
        if (record.task) d.threads = record.task->threadCount;
    }
    if (sys.executables) {
        if (auto history = sys.executables->memoryHistory(pid)) {
            d.peakMemory = history->peakFootprint;
            d.pageIns = history->pageIns;
        }
    }

    auto fds = FDReader::scan({{pid, d.name}}, true, true);
    // The reader keeps a local-only and an open listener on one port as two entries, so the port
    // number can repeat and is filtered here.
    for (const auto& port : fds.listening)
        if (std::find(d.listeningPorts.begin(), d.listeningPorts.end(), port.port) ==
            d.listeningPorts.end())
            d.listeningPorts.push_back(port.port);
    std::sort(d.listeningPorts.begin(), d.listeningPorts.end());
    for (const auto& file : fds.files) d.openFiles.push_back(file.path);
    d.connections = connectionsOf(pid);

    d.parentName = nameOf(ppid);
    // The responsible process can differ from the parent. Its name comes from the samples if it is
    // there, otherwise from a fresh lookup.
    if (own && own->responsiblePid != pid) {
        if (const auto* responsible = findSample(all, own->responsiblePid))
            d.launchedBy = responsible->name;
        else
            d.launchedBy = nameOf(own->responsiblePid);
    }
    // Covers a process without a sample, one responsible for itself, and a responsible process
    // whose name came back empty.
    if (d.launchedBy.empty()) d.launchedBy = d.parentName;

    for (const auto& s : all)
        if (s.ppid == pid) d.children.push_back(s.pid);

    d.user = ProcInfo::userName(uid);
    if (bundle) {
        d.bundleID = bundle->bundleID;
        d.version = bundle->version;
        d.bundlePath = bundle->path;
        d.infoPlist = readInfoPlist(bundle->path);
    }
    d.startTime = start;
    d.architecture = architecture(pid);
    d.workingDirectory = ProcInfo::cwd(pid);
    if (sys.apps) {
        // An empty kind means no sandbox was reported here; sandboxed is then left as the
        // entitlements set it, not cleared.
        if (auto kind = sys.apps->sandbox(pid, self.startTime, d.executable); !kind.empty()) {
            d.sandbox = kind;
            d.sandboxed = true;
        }
        if (auto unit = sys.apps->processUnit(pid, self.startTime)) {
            // A container reads like "container web (web.scope)", with the name looked up by
            // engine and ID first and the unit's own name as fallback. Other units show their bare
            // name.
            if (unit->kind == platform::ProcessUnit::Kind::container) {
                const auto name =
                    ContainerNames::name(unit->engine, unit->containerID).value_or(unit->name);
                d.unit = "container " + name + " (" + unit->unit + ")";
            } else {
                d.unit = unit->unit;
            }
        }
    }
    return d;
}

namespace {

// "127.0.0.1:5432", "[::1]:8080".
std::string endpoint(const std::string& address, int port) {
    // A colon inside the address marks IPv6, which needs brackets to keep the port apart from the
    // address.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

std::string text(const ProcessDetails& d) {
    std::vector<std::string> lines;
    const auto yesNo = [](bool b) { return b ? "Yes" : "No"; };
    // An optional that is set but empty counts as missing, so the lines guarded by this never end
    // in a bare label.
    const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    lines.push_back(d.name + " (PID " + std::to_string(d.pid) + ")");
    lines.push_back("Parent: " + d.parentName + " (" + std::to_string(d.ppid) + ")");
    lines.push_back("Launched by: " + d.launchedBy);
    lines.push_back("Running for: " + Fmt::duration(currentInstant() - d.startTime));
    lines.push_back("Executable: " + d.executable);
    lines.push_back("Architecture: " + d.architecture);
    lines.push_back("User: " + d.user);
    if (present(d.unit)) lines.push_back("Unit: " + *d.unit);
    if (present(d.bundleID)) lines.push_back("Bundle ID: " + *d.bundleID);
    if (present(d.version)) lines.push_back("Version: " + *d.version);
    if (present(d.workingDirectory)) lines.push_back("Working directory: " + *d.workingDirectory);
    std::string args;
    for (const auto& a : d.arguments) args += (args.empty() ? "" : " ") + a;
    lines.push_back("Arguments: " + args);
    auto facts = platform::system().facts;
    // Missing facts are treated like a platform that signs code, so the other branch can use facts
    // without a check.
    if (!facts || facts->signsCode()) {
        lines.push_back("Signature: " + d.signature +
                        "  Team ID: " + (d.teamID.empty() ? "\u2014" : d.teamID));
        lines.push_back(std::string("Hardened Runtime: ") + yesNo(d.hardenedRuntime) +
                        "  Sandbox: " + yesNo(d.sandboxed));
    } else {
        // Where nothing is signed, the package that installed the file and the sandbox
        // the process runs in say what the signature would.
        constexpr std::string_view packageWord = "Package ";
        // signature() writes this prefix; with it removed, "Package demo 1.2" prints as "Package:
        // demo 1.2", and any other summary prints as "none".
        const bool packaged = d.signature.starts_with(packageWord);
        lines.push_back("Package: " +
                        (packaged ? d.signature.substr(packageWord.size()) : std::string("none")));
        if (!d.teamID.empty() && d.teamID != facts->systemTeam())
            lines.push_back("Publisher: " + d.teamID);
        if (present(d.sandbox)) lines.push_back("Sandbox: " + *d.sandbox);
    }
    char cpu[96];
    std::snprintf(cpu, sizeof cpu, "CPU time: %.1fs user, %.1fs system", d.cpuUser, d.cpuSystem);
    lines.push_back(cpu);
    lines.push_back("Memory: " + Fmt::bytes(d.memory, 1) + " (peak " + Fmt::bytes(d.peakMemory, 1) +
                    ")");
    lines.push_back("Threads: " + std::to_string(d.threads) +
                    "  Page-ins: " + std::to_string(d.pageIns));
    lines.push_back("Read: " + Fmt::bytes(d.bytesRead, 1) +
                    "  Written: " + Fmt::bytes(d.bytesWritten, 1));
    if (!d.listeningPorts.empty()) {
        std::string ports;
        for (int p : d.listeningPorts) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
        lines.push_back("Listening ports: " + ports);
    }
    if (!d.entitlements.empty()) {
        lines.push_back("Entitlements:");
        for (const auto& [key, value] : d.entitlements) lines.push_back("  " + key + " = " + value);
    }
    if (!d.connections.empty()) {
        lines.push_back("Connections:");
        // Long lists are cut at the limit; the line after the loop gives the rest, so 5
        // connections over it print "… 5 more".
        const size_t shown = std::min(d.connections.size(), reportedConnectionsLimit);
        for (size_t i = 0; i < shown; ++i) {
            const auto& c = d.connections[i];
            std::string line = "  " + endpoint(c.localAddress, c.localPort);
            // A listening socket has no peer, so just its local end is shown.
            if (c.state != "LISTEN") line += " \u2192 " + endpoint(c.remoteAddress, c.remotePort);
            line += " " + c.state + "  in " + Fmt::bytes(c.received, 1) + "  out " +
                    Fmt::bytes(c.sent, 1);
            lines.push_back(line);
        }
        if (d.connections.size() > shown)
            lines.push_back("  … " + std::to_string(d.connections.size() - shown) + " more");
    }
    if (!d.openFiles.empty()) {
        lines.push_back("Open files:");
        const size_t shown = std::min(d.openFiles.size(), reportedFilesLimit);
        for (size_t i = 0; i < shown; ++i) lines.push_back("  " + d.openFiles[i]);
    }
    std::string out;
    // The newline goes before each line but the first, so the text has no trailing one.
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace Inspector
}  // namespace velko
