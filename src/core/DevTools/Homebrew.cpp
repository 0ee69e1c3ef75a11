/*
 * Builds a snapshot of what Homebrew has installed, what is outdated, which services exist and
 * what a cleanup would free. `state` runs several `brew` commands in turn and passes each output
 * to a parser that needs no Homebrew itself. Facts that do not come from `brew info`, such as
 * running programs, last sightings, newer versions and the way to measure a folder, travel to
 * `parseInstalled` in an InstalledContext, which therefore has to be filled first. A command that
 * fails leaves its part of the snapshot at its defaults while the others still count. Folder sizes
 * are kept in a cache shared by all snapshots and guarded by a mutex.
 */
#include "velko/Homebrew.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "DevToolsText.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"
#include "velko/Shell.hpp"

namespace velko {

// A cask and a formula can carry the same name, so the prefix keeps their ids apart: "docker" and
// "cask:docker".
std::string BrewPackage::id() const { return isCask ? "cask:" + name : name; }

// A package counts as outdated when `outdatedTo` is present, whatever its text; copies are
// returned in the order of `packages`.
std::vector<BrewPackage> BrewState::outdated() const {
    std::vector<BrewPackage> out;
    for (const auto& p : packages)
        if (p.outdatedTo) out.push_back(p);
    return out;
}

VELKO_RECORD(BrewPackage, VELKO_KEY(name), VELKO_KEY(version), VELKO_KEY(desc), VELKO_KEY(isCask),
             VELKO_KEY(installedOnRequest), VELKO_KEY(size), VELKO_KEY(lastRun),
             VELKO_OPTIONAL_KEY(outdatedTo))
VELKO_RECORD(BrewService, VELKO_KEY(name), VELKO_KEY(status), VELKO_KEY(user))
VELKO_RECORD(BrewState, VELKO_KEY(available), VELKO_KEY(packages), VELKO_KEY(services),
             VELKO_KEY(cleanupSize), VELKO_KEY(cleanupItems), VELKO_INSTANT_KEY(updated))

namespace Homebrew {
namespace {

using devtools::optionalText;
using devtools::textField;

// Shown for casks, whose use `parseInstalled` does not look up.
constexpr const char* caskLastRun = "\u2014";

// Folder + version → bytes, for the life of the process. Measuring a folder happens
// outside the lock; two overlapping snapshots at worst measure the same folder twice.
std::mutex sizeCacheMutex;
// Hold `sizeCacheMutex` while using the returned reference; the map has no lock of its own.
std::map<std::string, uint64_t>& sizeCache() {
    static std::map<std::string, uint64_t> cache;
    return cache;
}

// The version is part of the key, so an upgrade leads to a fresh measurement, while a folder that
// changes under the same version keeps its first size.
uint64_t cachedFolderSize(const std::string& folder, const std::string& version) {
    const std::string key = folder + version;
    {
        std::lock_guard lock(sizeCacheMutex);
        auto& cache = sizeCache();
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    uint64_t bytes = folderSize(folder);
    // If another thread stored the key meanwhile, emplace keeps that entry and this call still
    // returns its own measurement.
    std::lock_guard lock(sizeCacheMutex);
    sizeCache().emplace(key, bytes);
    return bytes;
}

// Gives a null value for broken JSON or for anything but an object, so callers test `is_object`
// before reading.
nlohmann::json parseObject(std::string_view text) {
    auto value =
        nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::json();
    return value;
}

// Returns a reference into `object`, or to a shared empty array when the key is missing or holds
// something else. Callers can loop without a check, but must keep `object` alive meanwhile.
const nlohmann::json& arrayField(const nlohmann::json& object, const char* key) {
    static const nlohmann::json empty = nlohmann::json::array();
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return empty;
    return *it;
}

std::optional<std::string> outdatedEntry(const std::map<std::string, std::string>& outdated,
                                         const std::string& name) {
    auto it = outdated.find(name);
    if (it == outdated.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool available() { return Shell::which("brew").has_value(); }

std::string prefix() {
    // brew lives in PREFIX/bin wherever it was installed: /opt/homebrew, /usr/local,
    // /home/linuxbrew/.linuxbrew or a user's ~/.linuxbrew.
    if (const auto brew = Shell::which("brew")) {
        // "/opt/homebrew/bin/brew" has the parent "/opt/homebrew/bin", whose last part is "bin",
        // so the prefix is "/opt/homebrew". Any other layout falls through to the default below.
        const auto bin = std::filesystem::path(*brew).parent_path();
        if (bin.filename() == "bin" && bin.has_parent_path()) return bin.parent_path().string();
    }
    return "/usr/local";
}

// Finds formulae in use from program paths: "/opt/homebrew/Cellar/node/22.1.0/bin/node" yields
// "node". Several processes of one formula give one entry, and programs started from outside a
// Cellar folder are not counted.
std::set<std::string> runningFormulae(const std::vector<ProcessSample>& processes) {
    constexpr std::string_view cellar = "/Cellar/";
    std::set<std::string> names;
    for (const auto& p : processes) {
        auto at = p.path.rfind(cellar);
        if (at == std::string::npos) continue;
        std::string rest = p.path.substr(at + cellar.size());
        names.insert(rest.substr(0, rest.find('/')));
    }
    return names;
}

// Maps a package name to the version it could be upgraded to. Unreadable text gives an empty map,
// which reads the same as nothing being outdated.
std::map<std::string, std::string> parseOutdated(std::string_view text) {
    std::map<std::string, std::string> out;
    auto doc = parseObject(text);
    if (!doc.is_object()) return out;
    for (const char* list : {"formulae", "casks"}) {
        for (const auto& entry : arrayField(doc, list)) {
            auto name = optionalText(entry, "name");
            if (!name) continue;
            out[*name] = textField(entry, "current_version", "newer");
        }
    }
    return out;
}

// The limits are 1, 7 and 30 days in seconds, measured back from `now` and not by the calendar.
// Something seen 3 days ago is 259200 s old, which is past 86400 but under 604800, so it reads
// "This week". A running program wins over any recorded sighting.
std::string lastRunText(bool runningNow, std::optional<Instant> lastSeen, Instant now) {
    if (runningNow) return "Running now";
    if (!lastSeen) return "Not seen running";
    const double ago = now - *lastSeen;
    if (ago < 86400) return "Today";
    if (ago < 604800) return "This week";
    if (ago < 2592000) return "This month";
    return "Over a month ago";
}

// Turns the formulae and then the casks of `brew info` into packages. The two lists differ in
// shape, so each has its own loop; only formulae get a measured size and a last run.
std::vector<BrewPackage> parseInstalled(std::string_view text, const InstalledContext& context) {
    std::vector<BrewPackage> out;
    auto doc = parseObject(text);
    if (!doc.is_object()) return out;

    for (const auto& entry : arrayField(doc, "formulae")) {
        BrewPackage p;
        p.name = textField(entry, "name");
        const auto& installed = arrayField(entry, "installed");
        // Only a list of objects describes installed versions; the last is the current one.
        bool allObjects = std::all_of(installed.begin(), installed.end(),
                                      [](const auto& e) { return e.is_object(); });
        // all_of is true for an empty list, so emptiness needs its own test before `back` is
        // called.
        if (allObjects && !installed.empty()) {
            const auto& last = installed.back();
            p.version = textField(last, "version");
            auto flag = last.find("installed_on_request");
            p.installedOnRequest =
                flag != last.end() && flag->is_boolean() && flag->template get<bool>();
        }
        p.desc = textField(entry, "desc");
        p.isCask = false;
        // This is the formula's whole folder, so the size covers each version kept there. The
        // version goes along for the benefit of the cache key.
        const std::string folder = context.prefix + "/Cellar/" + p.name;
        // Without a name the folder would be the whole Cellar.
        p.size = context.folderSize && !p.name.empty() ? context.folderSize(folder, p.version) : 0;
        std::optional<Instant> seen;
        if (auto it = context.lastSeen.find(p.name); it != context.lastSeen.end())
            seen = it->second;
        p.lastRun = lastRunText(context.running.count(p.name) > 0, seen, context.now);
        p.outdatedTo = outdatedEntry(context.outdated, p.name);
        out.push_back(std::move(p));
    }

    for (const auto& entry : arrayField(doc, "casks")) {
        BrewPackage p;
        // A cask is identified by "token"; its "name" is a list of display names, used below as a
        // description when there is no "desc".
        p.name = textField(entry, "token");
        p.version = textField(entry, "installed");
        if (auto desc = optionalText(entry, "desc")) {
            p.desc = *desc;
        } else if (entry.is_object()) {
            const auto& names = arrayField(entry, "name");
            if (!names.empty() && names.front().is_string())
                p.desc = names.front().get<std::string>();
        }
        p.isCask = true;
        // Casks get fixed values here: they always count as requested, and their size of 0 puts
        // them behind each formula with a measured size when `state` sorts.
        p.installedOnRequest = true;
        p.size = 0;
        p.lastRun = caskLastRun;
        p.outdatedTo = outdatedEntry(context.outdated, p.name);
        out.push_back(std::move(p));
    }
    return out;
}

// One element that is not an object rejects the whole list, unlike the Docker rows, where only the
// bad line is lost. A service without a status is given "none".
std::vector<BrewService> parseServices(std::string_view text) {
    auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) return {};
    if (!std::all_of(doc.begin(), doc.end(), [](const auto& e) { return e.is_object(); }))
        return {};
    std::vector<BrewService> out;
    for (const auto& entry : doc)
        out.push_back({textField(entry, "name"), textField(entry, "status", "none"),
                       textField(entry, "user")});
    return out;
}

// Counts the lines beginning with "Would remove" (12 characters) and picks the total out of the
// summary sentence: "free approximately 1.2GB of disk space" gives "1.2GB". The size stays as
// text, and keeps its default when the phrase is absent.
CleanupPreview parseCleanup(std::string_view text) {
    CleanupPreview preview;
    for (auto line : devtools::nonEmptyLines(text))
        if (line.substr(0, 12) == "Would remove") ++preview.items;
    constexpr std::string_view phrase = "free approximately ";
    auto at = text.find(phrase);
    if (at != std::string_view::npos) {
        auto rest = text.substr(at + phrase.size());
        preview.size = std::string(rest.substr(0, rest.find(' ')));
    }
    return preview;
}

// Adds up the disk space of everything below the folder, without the folder's own entry. A folder
// that can't be opened gives 0, and an error on the way ends the walk with the total so far.
uint64_t folderSize(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    uint64_t total = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat measures a symbolic link itself and not its target, so linked files elsewhere are
        // not counted. st_blocks counts units of 512 bytes, which gives the space taken on disk
        // rather than the file length.
        if (::lstat(it->path().c_str(), &st) == 0)
            total += static_cast<uint64_t>(st.st_blocks) * 512u;
    }
    return total;
}

// The limit of 900 seconds leaves 15 minutes for long installs. The output is returned on failure
// too, so callers can show what went wrong.
std::pair<bool, std::string> run(const std::vector<std::string>& arguments) {
    auto result = Shell::runWithStatus("brew", arguments, 900.0);
    return {result.status == 0, result.output};
}

BrewState state(const std::vector<ProcessSample>& running,
                const std::map<std::string, Instant>& lastSeen) {
    return state(running, lastSeen, prefix());
}

// Runs up to four `brew` commands one after the other, so it blocks for as long as they take
// together. `updated` is set even when `brew` is missing.
BrewState state(const std::vector<ProcessSample>& running,
                const std::map<std::string, Instant>& lastSeen, const std::string& brewPrefix) {
    BrewState out;
    out.updated = currentInstant();
    if (!available()) return out;
    out.available = true;

    InstalledContext context;
    context.prefix = brewPrefix;
    context.running = runningFormulae(running);
    context.lastSeen = lastSeen;
    context.now = out.updated;
    context.folderSize = cachedFolderSize;
    // Has to come before `brew info`: `parseInstalled` copies the newer versions out of the
    // context as it builds each package.
    if (auto text = Shell::run("brew", {"outdated", "--json=v2"}, 60.0, false, std::nullopt))
        context.outdated = parseOutdated(*text);

    if (auto text =
            Shell::run("brew", {"info", "--json=v2", "--installed"}, 60.0, false, std::nullopt))
        out.packages = parseInstalled(*text, context);

    if (auto text = Shell::run("brew", {"services", "list", "--json"}, 30.0, false, std::nullopt))
        out.services = parseServices(*text);

    if (auto text =
            Shell::run("brew", {"cleanup", "-n", "--prune=all"}, 60.0, true, std::nullopt)) {
        auto preview = parseCleanup(*text);
        out.cleanupItems = preview.items;
        out.cleanupSize = preview.size;
    }

    // Largest first. The stable sort keeps packages of equal size in the order they were parsed,
    // so formulae stay ahead of casks at size 0.
    std::stable_sort(out.packages.begin(), out.packages.end(),
                     [](const BrewPackage& a, const BrewPackage& b) { return a.size > b.size; });
    return out;
}

}  // namespace Homebrew
}  // namespace velko

VELKO_RECORD_HASH(velko::BrewPackage)
VELKO_RECORD_HASH(velko::BrewService)
