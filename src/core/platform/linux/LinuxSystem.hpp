#pragma once
// Factories of the Linux backend, one per area; each lives in the area's own file.

#include <memory>

#include "platform/System.hpp"

namespace velko::platform::linux {

std::shared_ptr<Clock> makeClock();
std::shared_ptr<ProcessTable> makeProcessTable(const HostPaths& paths);
std::shared_ptr<Kernel> makeKernel(const HostPaths& paths);
std::shared_ptr<Registry> makeRegistry(const HostPaths& paths);
std::shared_ptr<PowerSources> makePowerSources(const HostPaths& paths);
std::shared_ptr<Network> makeNetwork(const HostPaths& paths);
std::shared_ptr<Volumes> makeVolumes(const HostPaths& paths);
std::shared_ptr<Descriptors> makeDescriptors(const HostPaths& paths);
std::shared_ptr<CodeSigning> makeCodeSigning(const HostPaths& paths);
std::shared_ptr<Commands> makeCommands(const HostPaths& paths);
std::shared_ptr<Facts> makeFacts(const HostPaths& paths);
std::shared_ptr<Executables> makeExecutables(const HostPaths& paths);
std::shared_ptr<Session> makeSession(const HostPaths& paths);
std::shared_ptr<Apps> makeApps(const HostPaths& paths);

}  // namespace velko::platform::linux
