#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform {

System makeHostSystem(const HostPaths& paths) {
    System s;
    s.clock = linux::makeClock();
    s.processes = linux::makeProcessTable(paths);
    s.kernel = linux::makeKernel(paths);
    s.registry = linux::makeRegistry(paths);
    s.powerSources = linux::makePowerSources(paths);
    s.network = linux::makeNetwork(paths);
    s.volumes = linux::makeVolumes(paths);
    s.descriptors = linux::makeDescriptors(paths);
    s.codeSigning = linux::makeCodeSigning(paths);
    s.commands = linux::makeCommands(paths);
    s.facts = linux::makeFacts(paths);
    s.executables = linux::makeExecutables(paths);
    s.session = linux::makeSession(paths);
    s.apps = linux::makeApps(paths);
    return s;
}

}  // namespace velko::platform
