// Applications on Linux: desktop entries of the XDG data folders, Flatpak sandboxes,
// snaps, AppImages, the service manager's units and containers (from each process's
// control group), and the package that owns each file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "FileText.hpp"
#include "platform/linux/LinuxCgroups.hpp"
#include "platform/linux/LinuxDesktopEntries.hpp"
#include "platform/linux/LinuxPackages.hpp"
#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/LinuxPublishers.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "platform/linux/LinuxUnitFiles.hpp"

namespace velko::platform::linux {
namespace {

std::string baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

constexpr size_t desktopFileLimit = 256 << 10;  // real entries are a few kilobytes
constexpr size_t desktopFilesPerFolder = 8192;
constexpr auto folderCheckInterval = std::chrono::seconds(2);

// Where a launcher's bare program name is looked for (the library does not read PATH).
const std::vector<std::string>& searchPath() {
    static const std::vector<std::string> dirs{
        "/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
        "/usr/bin",        "/sbin",          "/bin",
        "/usr/games",      "/snap/bin",      "/var/lib/flatpak/exports/bin"};
    return dirs;
}

// The desktop entries of the data folders, indexed by what a process can be matched on.
class DesktopIndex {
public:
    DesktopIndex(std::vector<std::string> dataDirs, std::string locale)
        : dataDirs_(std::move(dataDirs)), locale_(std::move(locale)) {}

    // Under the owner's lock.
    const DesktopEntry* byExecutable(const std::string& path) {
        refresh();
        if (auto it = byPath_.find(path); it != byPath_.end()) return &entries_[it->second];
        const std::string base = baseName(path);
        if (auto it = byName_.find(base); it != byName_.end()) return &entries_[it->second];
        if (auto it = byWmClass_.find(toolbox::lowercase(base)); it != byWmClass_.end())
            return &entries_[it->second];
        return nullptr;
    }
    const DesktopEntry* byId(const std::string& id) {
        refresh();
        auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : &entries_[it->second];
    }
    // The entry of a snap: "NAME_NAME.desktop", else the first "NAME_*.desktop".
    const DesktopEntry* bySnap(const std::string& snap) {
        if (auto e = byId(snap + "_" + snap)) return e;
        for (const auto& e : entries_)
            if (e.id.starts_with(snap + "_")) return &e;
        return nullptr;
    }

private:
    struct Folder {
        std::string path;
        int64_t mtimeNs = -1;  // -1: missing
    };

    static int64_t mtimeOf(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
        return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

    void refresh() {
        const auto now = std::chrono::steady_clock::now();
        if (built_ && now - checked_ < folderCheckInterval) return;
        checked_ = now;
        if (built_) {
            bool changed = false;
            for (const auto& f : folders_) changed = changed || mtimeOf(f.path) != f.mtimeNs;
            if (!changed) return;
        }
        build();
    }

    void build() {
        built_ = true;
        entries_.clear();
        byPath_.clear();
        byName_.clear();
        byId_.clear();
        byWmClass_.clear();
        folders_.clear();
        for (const auto& dir : dataDirs_) {
            if (dir.empty() || dir.front() != '/') continue;  // relative entries are ignored
            scan(dir + "/applications", "", 0);
        }
    }

    void scan(const std::string& folder, const std::string& idPrefix, int depth) {
        folders_.push_back(Folder{folder, mtimeOf(folder)});
        if (folders_.back().mtimeNs < 0 || depth > 3) return;
        std::error_code ec;
        size_t seen = 0;
        std::vector<std::string> subfolders;
        for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
            if (++seen > desktopFilesPerFolder) break;
            const std::string name = item.path().filename().string();
            std::error_code kindError;
            if (item.is_directory(kindError)) {
                subfolders.push_back(name);
                continue;
            }
            if (!name.ends_with(".desktop")) continue;
            const std::string id = idPrefix + name.substr(0, name.size() - 8);
            if (byId_.count(id)) continue;  // an earlier folder's entry of that id wins
            auto text = toolbox::readRegularFile(item.path().string(), desktopFileLimit, false);
            if (!text) continue;
            auto entry = parseDesktopEntry(*text, id, item.path().string(), locale_);
            if (!entry) continue;
            add(std::move(*entry));
        }
        std::sort(subfolders.begin(), subfolders.end());
        for (const auto& sub : subfolders)
            scan(folder + "/" + sub, idPrefix + sub + "-", depth + 1);
    }

    // `map[key]` = index, a shown entry replacing a hidden one.
    void claim(std::unordered_map<std::string, size_t>& map, const std::string& key, size_t index) {
        if (key.empty()) return;
        auto [it, fresh] = map.try_emplace(key, index);
        if (!fresh && entries_[it->second].noDisplay && !entries_[index].noDisplay)
            it->second = index;
    }

    void add(DesktopEntry entry) {
        const size_t index = entries_.size();
        entries_.push_back(std::move(entry));
        const DesktopEntry& e = entries_.back();
        byId_.emplace(e.id, index);
        if (!e.flatpakApp.empty()) claim(byId_, e.flatpakApp, index);
        for (const std::string& program : {e.program, e.tryExec}) {
            if (program.empty() ||
                (program.find('/') != std::string::npos && program.front() != '/'))
                continue;
            if (program.front() == '/') {
                claim(byPath_, program, index);
                resolve(program, index);
            } else {
                for (const auto& dir : searchPath()) resolve(dir + "/" + program, index);
            }
            claim(byName_, baseName(program), index);
        }
        claim(byWmClass_, e.wmClass, index);
    }

    // The file a launcher's program is, through its symbolic links, on this machine.
    void resolve(const std::string& candidate, size_t index) {
        std::error_code ec;
        auto real = std::filesystem::canonical(candidate, ec);
        if (!ec) claim(byPath_, real.string(), index);
    }

    std::vector<std::string> dataDirs_;
    std::string locale_;
    bool built_ = false;
    std::chrono::steady_clock::time_point checked_{};
    std::vector<Folder> folders_;
    std::vector<DesktopEntry> entries_;
    std::unordered_map<std::string, size_t> byPath_, byName_, byId_, byWmClass_;
};

// The Flatpak installations: the system's, and the one in each data folder (the
// user's ~/.local/share/flatpak); a data folder that is an installation's exports
// ("…/flatpak/exports/share") names that installation.
std::vector<std::string> flatpakRoots(const HostPaths& paths) {
    std::vector<std::string> roots{paths.var + "/lib/flatpak"};
    for (const auto& dir : paths.dataDirs) {
        if (dir.empty() || dir.front() != '/') continue;
        std::string root =
            dir.ends_with("/exports/share") ? dir.substr(0, dir.size() - 14) : dir + "/flatpak";
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
    return roots;
}

AppBundle fromEntry(const DesktopEntry& e) { return AppBundle{e.file, e.name, e.id, std::nullopt}; }

// Answers are kept per process; beyond this many the kept answers start afresh.
constexpr size_t keptProcesses = 32768;

class LinuxApps final : public Apps {
public:
    explicit LinuxApps(const HostPaths& paths)
        : proc_(paths.proc),
          desktop_(paths.dataDirs, paths.messagesLocale),
          // The machine's own package database keeps its index between runs; a tree
          // given in its place (a recording) is read afresh.
          packages_(paths.var, makeCommands(paths),
                    paths.var == HostPaths{}.var ? packageCachePath(paths.var) : ""),
          units_(paths.unitDirs),
          publishers_(flatpakRoots(paths), paths.var) {
        // The host's own root must not count as a sandbox when it has the file too.
        struct stat st {};
        if (::stat((proc_ + "/1/root/.flatpak-info").c_str(), &st) == 0)
            hostInfo_ = std::make_pair(st.st_dev, st.st_ino);
    }

    // The package lists are read while the first tick samples the processes, ready for
    // its grouping; a command that groups a few processes reads them only if it asks.
    void prepare() override { packages_.prepare(); }

    std::optional<AppBundle> processBundle(int32_t pid, Instant startTime,
                                           const std::string& executable) override {
        std::lock_guard guard(lock_);
        return withBundle(pid, startTime, executable).bundle;
    }

    std::string sandbox(int32_t pid, Instant startTime, const std::string& executable) override {
        std::lock_guard guard(lock_);
        return withBundle(pid, startTime, executable).sandbox;
    }

    std::optional<AppBundle> executableBundle(const std::string& path) override {
        if (path.empty()) return std::nullopt;
        std::lock_guard guard(lock_);
        if (const auto* e = desktop_.byExecutable(path)) return fromEntry(*e);
        return std::nullopt;
    }

    std::optional<ProcessUnit> processUnit(int32_t pid, Instant startTime) override {
        std::lock_guard guard(lock_);
        return unitOf(pid, known(pid, startTime));
    }

    std::optional<PackageOrigin> packageOrigin(const std::string& path) override {
        return packages_.owner(path);
    }

    std::string publisher(const std::string& path) override {
        if (path.empty() || path.front() != '/') return {};
        std::lock_guard guard(lock_);
        return publishers_.of(path);
    }

private:
    struct Known {
        Instant startTime = 0;
        bool unitRead = false;
        std::optional<ProcessUnit> unit;
        bool bundleRead = false;
        std::string executable;
        std::optional<AppBundle> bundle;
        std::string sandbox;  // "Flatpak", "Snap" or ""
    };

    // Under lock_: the process's facts with its application found.
    Known& withBundle(int32_t pid, Instant startTime, const std::string& executable) {
        Known& k = known(pid, startTime);
        if (!k.bundleRead || k.executable != executable) {
            k.bundleRead = true;
            k.executable = executable;
            k.sandbox.clear();
            k.bundle = findBundle(pid, k, executable);
        }
        return k;
    }

    // Under lock_.
    Known& known(int32_t pid, Instant startTime) {
        if (processes_.size() > keptProcesses) processes_.clear();
        auto [it, fresh] = processes_.try_emplace(pid);
        if (!fresh && it->second.startTime != startTime) it->second = Known{};
        it->second.startTime = startTime;
        return it->second;
    }

    const std::optional<ProcessUnit>& unitOf(int32_t pid, Known& k) {
        if (!k.unitRead) {
            k.unitRead = true;
            if (auto path =
                    unitPath(toolbox::readProcRecord(dir(pid) + "/cgroup", 16384).value_or("")))
                k.unit = linux::unitOf(*path);
        }
        return k.unit;
    }

    std::string dir(int32_t pid) const { return proc_ + "/" + std::to_string(pid); }

    std::optional<AppBundle> flatpakBundle(const std::string& id) {
        if (const auto* e = desktop_.byId(id)) return fromEntry(*e);
        return AppBundle{"/var/lib/flatpak/app/" + id, id.substr(id.rfind('.') + 1), id,
                         std::nullopt};
    }

    std::optional<AppBundle> findBundle(int32_t pid, Known& k, const std::string& executable) {
        const auto& unit = unitOf(pid, k);
        // A container's executables are paths in another root: only its unit says what it is.
        if (unit && unit->kind == ProcessUnit::Kind::container)
            return AppBundle{unit->key, unit->name, unit->unit, std::nullopt};
        // A Flatpak sandbox says which app it holds; an unreadable root is passed over.
        // Only processes that look sandboxed are asked: the app's own files are under
        // /app, and the service manager puts a sandbox in a scope named after Flatpak.
        const bool flatpakScope =
            unit && (unit->unit.starts_with("app-flatpak-") || unit->unit.starts_with("flatpak-"));
        std::optional<std::string> info;
        if (flatpakScope || executable.starts_with("/app/"))
            info = toolbox::readRegularFile(dir(pid) + "/root/.flatpak-info", 64 << 10, true);
        if (info) {
            struct stat st {};
            const bool host = hostInfo_ &&
                              ::stat((dir(pid) + "/root/.flatpak-info").c_str(), &st) == 0 &&
                              std::make_pair(st.st_dev, st.st_ino) == *hostInfo_;
            if (auto id = flatpakAppId(*info); id && !host) {
                k.sandbox = "Flatpak";
                return flatpakBundle(*id);
            }
        }
        // A snap: its files live under /snap/NAME, its scopes are named snap.NAME.*.
        std::optional<std::string> snap = snapOfPath(executable);
        if (!snap && unit && unit->unit.starts_with("snap.")) {
            std::string name = unit->unit.substr(5, unit->unit.find('.', 5) - 5);
            if (validSnapName(name)) snap = name;
        }
        if (snap) {
            k.sandbox = "Snap";
            if (const auto* e = desktop_.bySnap(*snap)) return fromEntry(*e);
            return AppBundle{"/snap/" + *snap, *snap, *snap, std::nullopt};
        }
        // An AppImage's runtime mounts the image (at $TMPDIR/.mount_*) and names it in the
        // environment of the programs it starts from there; other programs that inherit
        // that environment are not the image's.
        std::optional<std::string> image;
        if (executable.find("/.mount_") != std::string::npos)
            image = appImageOf(readFile(dir(pid) + "/environ", 256 << 10));
        if (image) {
            if (const auto* e = desktop_.byExecutable(*image); e && e->program == *image)
                return fromEntry(*e);
            return AppBundle{*image, appImageName(*image), std::nullopt, std::nullopt};
        }
        if (!executable.empty())
            if (const auto* e = desktop_.byExecutable(executable)) return fromEntry(*e);
        // A program run from a memory file has no path to go by: it goes by its unit, a
        // launcher of that name, or its own group under the name it gives itself.
        std::optional<std::string> anonymous;
        if (executable.empty()) anonymous = anonymousName(pid);
        const auto anonymousBundle = [&] {
            return AppBundle{"memfd:" + *anonymous, *anonymous, std::nullopt, std::nullopt};
        };
        if (!unit) {
            if (anonymous) return anonymousBundle();
            return std::nullopt;
        }
        if (unit->kind == ProcessUnit::Kind::sessionApp) {
            // Everything in a Flatpak app's scope is its sandbox (the launcher included);
            // an app's D-Bus service running its own program ("gnome-terminal-server.service"
            // in "app-org.gnome.Terminal.slice") is the app. Other members of the unit
            // (the shells a terminal runs) are left to the grouping rules.
            const bool sandbox =
                unit->unit.starts_with("app-flatpak-") || unit->unit.starts_with("flatpak-");
            const bool service =
                !executable.empty() && unit->unit == baseName(executable) + ".service";
            if (sandbox && validAppId(unit->name)) {
                k.sandbox = "Flatpak";
                return flatpakBundle(unit->name);
            }
            if (service || anonymous)
                if (const auto* e = desktop_.byId(unit->name)) return fromEntry(*e);
        }
        // A system service is an app of its own, named as the service manager describes
        // it, keyed by its unit so that a restart adds up with the run before.
        if (unit->kind == ProcessUnit::Kind::service)
            return AppBundle{unit->key, units_.of(unit->unit).value_or(unit->name), unit->unit,
                             std::nullopt};
        // A program of a login session whose executable cannot be read (another user's)
        // is named from its kernel name in its session rather than lost among the OS's own.
        if (executable.empty() && unit->kind == ProcessUnit::Kind::session) {
            std::string comm = anonymous ? *anonymous : readFile(dir(pid) + "/comm", 64);
            while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
            bool plain = !comm.empty() && comm.find('/') == std::string::npos;
            for (unsigned char c : comm) plain = plain && c >= 0x20 && c != 0x7f;
            // Keyed by the user's slice, not the session, so the next login adds up with this one.
            const std::string user = unit->key.substr(0, unit->key.rfind('/'));
            if (plain) return AppBundle{user + "/" + comm, comm, std::nullopt, std::nullopt};
        }
        if (anonymous) return anonymousBundle();
        return std::nullopt;
    }

    // The name of a process that runs from a memory file; nothing for any other.
    std::optional<std::string> anonymousName(int32_t pid) const {
        char target[256];
        const std::string link = dir(pid) + "/exe";
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && !anonymousExecutable(std::string_view(target, static_cast<size_t>(n))))
            return std::nullopt;
        // Another user's link is closed: the kernel name is the memory file's then.
        if (n <= 0 && !readFile(dir(pid) + "/comm", 64).starts_with("memfd:")) return std::nullopt;
        return anonymousProgramName(readFile(dir(pid) + "/cmdline", 4096));
    }

    std::string proc_;
    std::optional<std::pair<dev_t, ino_t>> hostInfo_;
    std::mutex lock_;
    std::unordered_map<int32_t, Known> processes_;
    DesktopIndex desktop_;
    PackageIndex packages_;
    UnitDescriptions units_;
    Publishers publishers_;
};

}  // namespace

std::shared_ptr<Apps> makeApps(const HostPaths& paths) {
    return std::make_shared<LinuxApps>(paths);
}

}  // namespace velko::platform::linux
