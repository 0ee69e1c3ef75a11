#pragma once
// Applications as the OS presents them: the installed application a process or an
// executable belongs to, the service unit or container a process runs in, and the
// package an executable came from.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.hpp"

namespace velko::platform {

// An installed application. `path` is where it is described (a bundle directory, a
// desktop entry file, an AppImage) and is stable across restarts of the app.
struct AppBundle {
    std::string path;
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<std::string> version;
    bool operator==(const AppBundle&) const = default;
};

// Where the service manager keeps a process.
struct ProcessUnit {
    enum class Kind {
        service,     // a system service: its processes form one group named after it
        sessionApp,  // a scope or service of a user's session: its oldest process is responsible
                     // for the rest
        session,     // a login session: a shell and what it runs, nothing to group by
        container,   // a container's processes
    };
    Kind kind = Kind::service;
    std::string unit;  // the unit's name ("NetworkManager.service", "app-gnome-firefox-1234.scope")
    std::string key;   // what the members share: the unit's (or app slice's) control-group path
    std::string name;  // what users call it ("NetworkManager", "firefox", a container's short id)
    // A container's engine ("docker", "podman", "containerd", "cri-o") and its full id;
    // both "" for other units.
    std::string engine;
    std::string containerID;
    bool operator==(const ProcessUnit&) const = default;
};

// The package that installed a file.
struct PackageOrigin {
    std::string package;
    std::string version;  // "" when unknown
    bool operator==(const PackageOrigin&) const = default;
};

class Apps {
public:
    virtual ~Apps() = default;
    // The application a running process belongs to, from what the process itself says
    // (its sandbox, its environment, its unit) and else its executable. `startTime`
    // tells a reused pid from the process seen before; answers are kept per process.
    virtual std::optional<AppBundle> processBundle(int32_t pid, Instant startTime,
                                                   const std::string& executable) = 0;
    // The application whose launcher runs the executable at `path`.
    virtual std::optional<AppBundle> executableBundle(const std::string& path) = 0;
    // The unit or container of a process; nothing outside any. Kept per process.
    virtual std::optional<ProcessUnit> processUnit(int32_t pid, Instant startTime) = 0;
    // The sandbox the process runs in, in the words of its kind ("Flatpak", "Snap");
    // "" for a process in none. Kept per process, with its application.
    virtual std::string sandbox(int32_t pid, Instant startTime, const std::string& executable) = 0;
    // Who published the app the file belongs to where the platform's app stores say
    // (a Flatpak app's developer, a snap's publisher); "" when nothing says.
    virtual std::string publisher(const std::string& path) = 0;
    // The package that owns the file; nothing when no package does.
    virtual std::optional<PackageOrigin> packageOrigin(const std::string& path) = 0;
    // The whole process table is about to be read and grouped: a backend may start
    // reading, on a thread of its own, the indexes the grouping will ask for.
    virtual void prepare() {}
};

}  // namespace velko::platform
