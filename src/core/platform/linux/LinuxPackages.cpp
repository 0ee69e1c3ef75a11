#include "platform/linux/LinuxPackages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "platform/linux/LinuxProcSys.hpp"

namespace velko::platform::linux {
namespace {

// Files nobody runs or launches: documentation, headers, translations, icons. Left out
// of the index to keep it small; desktop entries stay in. The index kept between runs
// (LinuxPackagesCache.cpp) was built by this rule and by packagePathHash: a change to
// either needs a new magic there, or old indexes are taken as they are.
bool indexed(std::string_view path) {
    if (path.starts_with("/usr/share/")) return path.starts_with("/usr/share/applications/");
    return !path.starts_with("/usr/include/") && path != "/." && !path.empty() &&
           path.front() == '/';
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::map<std::string, std::string> parseDpkgStatus(std::string_view status) {
    std::map<std::string, std::string> out;
    std::string package, version;
    bool installed = false;
    const auto flush = [&] {
        if (!package.empty() && installed) out[package] = version;
        package.clear();
        version.clear();
        installed = false;
    };
    for (auto line : lines(status)) {
        if (trim(line).empty()) {
            flush();
            continue;
        }
        if (line.starts_with("Package:"))
            package = std::string(trim(line.substr(8)));
        else if (line.starts_with("Version:"))
            version = std::string(trim(line.substr(8)));
        else if (line.starts_with("Status:"))
            installed = trim(line).ends_with(" installed");
    }
    flush();
    return out;
}

std::optional<std::string> dpkgListPackage(std::string_view fileName) {
    if (!fileName.ends_with(".list") || fileName.size() <= 5) return std::nullopt;
    fileName.remove_suffix(5);
    fileName = fileName.substr(0, fileName.find(':'));
    if (fileName.empty()) return std::nullopt;
    return std::string(fileName);
}

std::optional<PackageOrigin> parseRpmAnswer(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0)
        return std::nullopt;  // "file … is not owned by any package"
    PackageOrigin o{std::string(trim(line.substr(0, tab))),
                    std::string(trim(line.substr(tab + 1)))};
    for (char c : o.package + o.version)
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
    if (o.package.empty()) return std::nullopt;
    return o;
}

PackageIndex::PackageIndex(std::string var, std::shared_ptr<Commands> commands,
                           std::string cachePath)
    : var_(std::move(var)), commands_(std::move(commands)), cachePath_(std::move(cachePath)) {}

PackageIndex::~PackageIndex() {
    if (pending_.valid()) pending_.wait();
}

void PackageIndex::prepare() {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
    try {
        pending_ = std::async(std::launch::async, [this] { build(); });
    } catch (const std::system_error&) {
        build();  // no thread to be had: read them here
    }
}

void PackageIndex::build() {
    const std::string info = var_ + "/lib/dpkg/info";
    if (isDirectory(info)) {
        dpkg_ = true;
        const auto stamp = cachePath_.empty() ? std::nullopt : dpkgStamp(var_);
        if (stamp) {
            cache_ = MappedPackageCache::open(cachePath_, var_, *stamp);
            if (cache_) return;
        }
        readLists(info);
        // Kept only when dpkg changed nothing while the lists were read.
        if (stamp && settled(*stamp) && dpkgStamp(var_) == stamp)
            writePackageCache(cachePath_, var_, *stamp, table_);
        return;
    }
    // An rpm machine: its database is a binary store that only rpm reads.
    if (isDirectory(var_ + "/lib/rpm") && commands_) {
        for (const char* candidate : {"/usr/bin/rpm", "/bin/rpm"})
            if (commands_->isExecutable(candidate)) {
                rpm_ = candidate;
                break;
            }
    }
}

void PackageIndex::readLists(const std::string& info) {
    const auto versions = parseDpkgStatus(readFile(var_ + "/lib/dpkg/status"));
    std::unordered_map<std::string, uint32_t> byName;
    const auto files = listDirectory(info);
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    entries.reserve(files.size() * 100);  // a package lists some hundred files
    for (const auto& file : files) {
        auto package = dpkgListPackage(file);
        if (!package) continue;
        auto [it, fresh] =
            byName.try_emplace(*package, static_cast<uint32_t>(table_.packages.size()));
        if (fresh) {
            auto v = versions.find(*package);
            table_.packages.push_back(
                PackageOrigin{*package, v == versions.end() ? "" : v->second});
        }
        const std::string text = readFile(info + "/" + file);
        for (auto line : lines(text))
            if (indexed(line)) entries.emplace_back(packagePathHash(line), it->second);
    }
    // A file in two lists belongs to the package met first (packages are numbered in
    // the order they are met).
    std::sort(entries.begin(), entries.end());
    table_.hashes.reserve(entries.size());
    table_.owners.reserve(entries.size());
    for (const auto& [hash, owner] : entries) {
        if (!table_.hashes.empty() && table_.hashes.back() == hash) continue;
        table_.hashes.push_back(hash);
        table_.owners.push_back(owner);
    }
}

std::optional<uint32_t> PackageIndex::findExact(std::string_view path) const {
    const uint64_t hash = packagePathHash(path);
    if (cache_) return cache_->find(hash);
    auto at = std::lower_bound(table_.hashes.begin(), table_.hashes.end(), hash);
    if (at == table_.hashes.end() || *at != hash) return std::nullopt;
    return table_.owners[static_cast<size_t>(at - table_.hashes.begin())];
}

std::optional<uint32_t> PackageIndex::find(std::string_view path) const {
    if (auto found = findExact(path)) return found;
    // Merged /usr: the lists name /bin/bash for what the kernel calls /usr/bin/bash,
    // and the other way round.
    if (path.starts_with("/usr/")) return findExact(path.substr(4));
    if (path.starts_with("/bin/") || path.starts_with("/sbin/") || path.starts_with("/lib"))
        return findExact("/usr" + std::string(path));
    return std::nullopt;
}

std::optional<PackageOrigin> PackageIndex::owner(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\n') != std::string::npos)
        return std::nullopt;
    std::unique_lock guard(lock_);
    if (!started_) {
        started_ = true;
        build();
    } else if (pending_.valid()) {
        pending_.wait();  // the reader writes nothing else once done
        pending_ = {};
    }
    if (dpkg_) {
        auto found = find(path);
        if (!found) return std::nullopt;
        return cache_ ? cache_->packages()[*found] : table_.packages[*found];
    }
    if (rpm_.empty()) return std::nullopt;
    if (auto it = asked_.find(path); it != asked_.end()) return it->second;
    guard.unlock();
    // The path goes to rpm as one argument after "--": no shell, no option.
    SpawnRequest request;
    request.executable = rpm_;
    request.arguments = {"-qf", "--queryformat", "%{NAME}\t%{VERSION}-%{RELEASE}\n", "--", path};
    request.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    request.timeout = 5;
    auto result = commands_->spawn(request);
    std::optional<PackageOrigin> origin;
    if (result.outcome == SpawnResult::Outcome::exited && result.status == 0)
        origin = parseRpmAnswer(result.output);
    guard.lock();
    if (result.outcome != SpawnResult::Outcome::timedOut) asked_[path] = origin;
    return origin;
}

}  // namespace velko::platform::linux
