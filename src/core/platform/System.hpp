#pragma once
// The one seam between the logic and the operating system.
//
// `System` bundles one typed interface per area of the machine. The logic reaches
// the OS only through `platform::system()`. Each backend (Linux today) fills every
// area; tests replace the areas they care about with in-memory fakes through
// `ScopedSystem`. Adding an operation means one virtual method in the area's
// header and one function in the area's Linux file.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Apps.hpp"
#include "platform/Clock.hpp"
#include "platform/CodeSigning.hpp"
#include "platform/Commands.hpp"
#include "platform/Descriptors.hpp"
#include "platform/Executables.hpp"
#include "platform/Facts.hpp"
#include "platform/Kernel.hpp"
#include "platform/Network.hpp"
#include "platform/PowerSources.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/Registry.hpp"
#include "platform/Session.hpp"
#include "platform/Volumes.hpp"

namespace velko::platform {

struct System {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ProcessTable> processes;
    std::shared_ptr<Kernel> kernel;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<PowerSources> powerSources;
    std::shared_ptr<Network> network;
    std::shared_ptr<Volumes> volumes;
    std::shared_ptr<Descriptors> descriptors;
    std::shared_ptr<CodeSigning> codeSigning;
    std::shared_ptr<Commands> commands;
    std::shared_ptr<Facts> facts;
    std::shared_ptr<Executables> executables;
    std::shared_ptr<Session> session;
    std::shared_ptr<Apps> apps;
};

// Where the Linux backend reads the machine. The programs fill it from
// VELKO_PROC_ROOT / VELKO_SYS_ROOT at start-up; the library never reads the environment.
struct HostPaths {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string etc = "/etc";
    std::string var = "/var";  // package databases
    // Where desktop entries live: the user's data folder first, then the system's
    // ($XDG_DATA_HOME, then $XDG_DATA_DIRS); each holds an "applications" folder.
    std::vector<std::string> dataDirs{"/usr/local/share", "/usr/share"};
    // The language of messages ($LC_ALL, $LC_MESSAGES or $LANG), "" for the default.
    std::string messagesLocale = "";
    // The service manager's unit search path, first found wins.
    std::vector<std::string> unitDirs{"/run/systemd/transient",  "/etc/systemd/system",
                                      "/run/systemd/system",     "/run/systemd/generator",
                                      "/usr/lib/systemd/system", "/lib/systemd/system"};
};

// The backend of this build, reading the machine under `paths`.
System makeHostSystem(const HostPaths& paths);

// The process-wide system. Until `install` is called it is the host backend with
// default paths.
System& system();

// Replaces the process-wide system (programs call this once at start-up).
void install(System replacement);

// Test guard: starts from the current system, lets `edit` swap areas, and puts the
// previous system back when it goes out of scope.
class ScopedSystem {
public:
    explicit ScopedSystem(const std::function<void(System&)>& edit);
    explicit ScopedSystem(System replacement);
    ~ScopedSystem();
    ScopedSystem(const ScopedSystem&) = delete;
    ScopedSystem& operator=(const ScopedSystem&) = delete;

private:
    System previous_;
};

}  // namespace velko::platform
