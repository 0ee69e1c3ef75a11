#include "platform/linux/LinuxCgroups.hpp"

#include <vector>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxUnitFiles.hpp"

namespace velko::platform::linux {
namespace {

bool hexId(std::string_view s) {
    if (s.size() < 12) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "app-gnome-firefox-1234.scope" → "firefox"; "app-org.gnome.Terminal.slice" →
// "org.gnome.Terminal"; "snap.spotify.spotify-….scope" → "spotify";
// "flatpak-org.gimp.GIMP-1234.scope" → "org.gimp.GIMP"; other units lose their suffix.
std::string appNameOf(std::string_view unit) {
    std::string_view s = unit;
    for (std::string_view suffix : {".scope", ".service", ".slice"})
        if (s.ends_with(suffix)) {
            s.remove_suffix(suffix.size());
            break;
        }
    if (s.starts_with("snap.")) {
        s.remove_prefix(5);
        return std::string(s.substr(0, s.find('.')));
    }
    const bool launched = s.starts_with("app-") || s.starts_with("flatpak-");
    if (!launched) return std::string(s);
    s.remove_prefix(s.starts_with("app-") ? 4 : 8);
    // A launcher's scope ends in "-<number>" or "-<random id>" after the app; the
    // launcher itself ("gnome", "kde", "flatpak") may come first.
    if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
    if (auto dash = s.rfind('-');
        dash != std::string_view::npos && unit.find(".slice") == std::string_view::npos) {
        std::string_view tail = s.substr(dash + 1);
        bool id = !tail.empty();
        for (char c : tail) id = id && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (id) s = s.substr(0, dash);
    }
    for (std::string_view launcher : {"gnome-", "kde-", "flatpak-", "xfce-", "cinnamon-", "mate-"})
        if (s.starts_with(launcher) && s.size() > launcher.size()) {
            s.remove_prefix(launcher.size());
            break;
        }
    return std::string(s);
}

}  // namespace

std::optional<std::string> unitPath(std::string_view cgroupFile) {
    std::optional<std::string> unified, named;
    for (std::string_view line : lines(cgroupFile)) {
        // hierarchy-id:controllers:path (the path may itself hold ':')
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view id = line.substr(0, first),
                         controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        if (id == "0" && controllers.empty()) unified = std::string(path);
        if (controllers == "name=systemd") named = std::string(path);
    }
    if (unified && *unified != "/") return unified;
    if (named && *named != "/") return named;
    return std::nullopt;
}

std::optional<ProcessUnit> unitOf(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty()) return std::nullopt;
    for (auto part : parts)
        if (!plainUnitName(part)) return std::nullopt;

    const auto keyUpTo = [&](size_t index) {
        std::string key;
        for (size_t i = 0; i <= index; ++i) key += "/" + std::string(parts[i]);
        return key;
    };

    // Containers, wherever their runtime puts them ("docker-<id>.scope",
    // "libpod-<id>.scope", kubepods slices, "/docker/<id>" of cgroupfs drivers).
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        std::string_view id;
        std::string_view runtime;
        static constexpr std::pair<std::string_view, std::string_view> scopes[]{
            {"docker-", "docker"},
            {"libpod-", "podman"},
            {"cri-containerd-", "containerd"},
            {"crio-", "cri-o"}};
        for (auto [prefix, engine] : scopes) {
            if (part.starts_with(prefix) && part.ends_with(".scope")) {
                id = part.substr(prefix.size(), part.size() - prefix.size() - 6);
                runtime = engine;
            }
        }
        if (id.empty() && i > 0 && (parts[i - 1] == "docker" || parts[i - 1] == "libpod") &&
            hexId(part)) {
            id = part;
            runtime = parts[i - 1] == "docker" ? "docker" : "podman";
        }
        if (!id.empty() && hexId(id)) {
            ProcessUnit u;
            u.kind = ProcessUnit::Kind::container;
            u.unit = std::string(part);
            u.key = keyUpTo(i);
            u.name = std::string(id.substr(0, 12));
            u.engine = std::string(runtime);
            u.containerID = std::string(id);
            return u;
        }
    }

    // A user's service manager: every unit under it belongs to the user's session. An
    // app slice ("app-org.gnome.Terminal.slice") gathers the app's several units.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].starts_with("user@") || !parts[i].ends_with(".service")) continue;
        for (size_t j = i + 1; j < parts.size(); ++j) {
            std::string_view part = parts[j];
            const bool appSlice = part.starts_with("app-") && part.ends_with(".slice");
            const bool unit = part.ends_with(".scope") || part.ends_with(".service");
            if (!appSlice && !unit) continue;
            ProcessUnit u;
            u.kind = ProcessUnit::Kind::sessionApp;
            u.unit = std::string(appSlice ? parts.back() : part);
            u.key = keyUpTo(j);
            u.name = appNameOf(part);
            return u;
        }
        // Processes of the user's manager itself.
        ProcessUnit u;
        u.kind = ProcessUnit::Kind::sessionApp;
        u.unit = std::string(parts[i]);
        u.key = keyUpTo(i);
        u.name = appNameOf(parts[i]);
        return u;
    }

    // The first unit below the slices: a system service, a login session, or an app
    // scope that a launcher outside a user manager made.
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (part.ends_with(".slice")) continue;
        const bool scope = part.ends_with(".scope");
        if (!scope && !part.ends_with(".service")) return std::nullopt;
        if (part == "init.scope") return std::nullopt;  // the service manager itself
        ProcessUnit u;
        u.unit = std::string(part);
        u.key = keyUpTo(i);
        u.name = appNameOf(part);
        if (part.starts_with("session-"))
            u.kind = ProcessUnit::Kind::session;
        else if (scope)
            u.kind = ProcessUnit::Kind::sessionApp;
        else
            u.kind = ProcessUnit::Kind::service;
        return u;
    }
    return std::nullopt;
}

}  // namespace velko::platform::linux
