#include <plist/plist.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "PlistFile.hpp"
#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"

namespace velko {
namespace {

// The dictionary entry `key` when it is text.
std::optional<std::string> textEntry(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<size_t>(length));
}

BundleInfo readBundle(const std::string& bundlePath) {
    BundleInfo info;
    info.path = bundlePath;
    std::string dirName = bundlePath.substr(bundlePath.rfind('/') + 1);
    if (dirName.size() >= 4 && dirName.compare(dirName.size() - 4, 4, ".app") == 0)
        dirName.resize(dirName.size() - 4);
    Plist plist = readPlist(bundlePath + "/Contents/Info.plist");
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) {
        info.name = dirName;
        return info;
    }
    plist_t dict = plist.get();
    if (auto display = textEntry(dict, "CFBundleDisplayName"))
        info.name = *display;
    else if (auto name = textEntry(dict, "CFBundleName"))
        info.name = *name;
    else
        info.name = dirName;
    info.bundleID = textEntry(dict, "CFBundleIdentifier");
    info.version = textEntry(dict, "CFBundleShortVersionString");
    return info;
}

// Both caches, under one lock. They belong to the platform's code-signing and facts
// areas of the moment: a replaced area (a test's fake) starts them afresh.
struct Caches {
    std::mutex lock;
    std::shared_ptr<platform::CodeSigning> signing;
    std::shared_ptr<platform::Facts> facts;
    std::unordered_map<std::string, BundleInfo> bundles;
    std::unordered_map<std::string, std::string> teams;

    // Under `lock`.
    void follow(const platform::System& sys) {
        if (signing == sys.codeSigning && facts == sys.facts) return;
        signing = sys.codeSigning;
        facts = sys.facts;
        bundles.clear();
        teams.clear();
    }
};

Caches& caches() {
    static Caches c;
    return c;
}

}  // namespace

namespace BundleResolver {

std::optional<std::string> bundlePath(std::string_view path) {
    size_t end;
    if (auto inner = path.find(".app/"); inner != std::string_view::npos) {
        end = inner + 4;  // the outermost bundle directory
    } else if (path.size() >= 4 && path.substr(path.size() - 4) == ".app") {
        end = path.size();  // the path is the bundle itself
    } else {
        return std::nullopt;
    }
    std::string_view bundle = path.substr(0, end);
    while (!bundle.empty() && bundle.front() == '/') bundle.remove_prefix(1);
    while (!bundle.empty() && bundle.back() == '/') bundle.remove_suffix(1);
    return "/" + std::string(bundle);
}

namespace {

BundleInfo fromPlatform(platform::AppBundle b) {
    return BundleInfo{std::move(b.path), std::move(b.name), std::move(b.bundleID),
                      std::move(b.version)};
}

}  // namespace

std::optional<BundleInfo> bundle(const ProcessSample& process) {
    if (auto apps = platform::system().apps) {
        if (auto b = apps->processBundle(process.pid, process.startTime, process.path)) {
            // A container goes by the name its engine gives it, where the engine says.
            if (auto unit = apps->processUnit(process.pid, process.startTime);
                unit && unit->kind == platform::ProcessUnit::Kind::container &&
                unit->key == b->path)
                if (auto name = ContainerNames::name(unit->engine, unit->containerID))
                    b->name = *name;
            return fromPlatform(*b);
        }
    }
    return bundle(process.path);
}

std::optional<BundleInfo> bundle(const std::string& path) {
    auto& sys = platform::system();
    auto where = bundlePath(path);
    if (!where) {
        // Where applications are not directories, the platform knows which launcher runs the file.
        if (auto apps = sys.apps)
            if (auto b = apps->executableBundle(path)) return fromPlatform(*b);
        return std::nullopt;
    }
    auto& c = caches();
    std::lock_guard guard(c.lock);
    c.follow(sys);
    if (auto it = c.bundles.find(*where); it != c.bundles.end()) return it->second;
    // Read under the lock: each bundle's Info.plist is read once.
    BundleInfo info = readBundle(*where);
    c.bundles.emplace(*where, info);
    return info;
}

std::string team(const std::string& path) {
    auto& c = caches();
    auto& sys = platform::system();
    std::shared_ptr<platform::CodeSigning> signing;
    std::shared_ptr<platform::Facts> facts;
    const std::shared_ptr<platform::Apps> apps = sys.apps;
    {
        std::lock_guard guard(c.lock);
        c.follow(sys);
        if (auto it = c.teams.find(path); it != c.teams.end()) return it->second;
        signing = c.signing;
        facts = c.facts;
    }
    std::string result;
    bool system = false;
    // /usr/local holds what the machine's owner installed (Homebrew, hand-built tools),
    // never the OS's own programs, even where the OS claims all of /usr.
    const bool local = path.starts_with("/usr/local/");
    if (facts && !local) {
        for (const auto& prefix : facts->systemExecutablePrefixes()) {
            if (!prefix.empty() && path.starts_with(prefix)) {
                system = true;
                break;
            }
        }
    }
    if (!system && apps && !local && !path.empty()) system = apps->packageOrigin(path).has_value();
    // Where apps come from a store, the store says who published them.
    std::string publisher;
    if (!system && apps && !path.empty()) publisher = apps->publisher(path);
    if (system && facts) {
        result = facts->systemTeam();  // the OS's own: no signature is read
    } else if (!publisher.empty()) {
        result = publisher;
    } else if (auto info = signing ? signing->signingInformation(path, false) : std::nullopt) {
        if (info->teamIdentifier)
            result = *info->teamIdentifier;
        else if (info->flags)
            result = "adhoc";
    }
    std::lock_guard guard(c.lock);
    // A signature read while the platform was replaced belongs to the old caches.
    if (c.signing == signing && c.facts == facts) c.teams[path] = result;
    return result;
}

}  // namespace BundleResolver
}  // namespace velko
