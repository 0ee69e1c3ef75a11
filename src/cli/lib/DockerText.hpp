#pragma once
// The docker command's tables.

#include <string>
#include <vector>

#include "velko/Docker.hpp"

namespace velko::cli {

// Name (the short id when unnamed), image, state, status, CPU (only while running),
// memory and its limit, Compose project and ports of each container.
std::string containersTable(const std::vector<Container>& containers);
// Docker's disk use: type, count, active, size and what can be reclaimed.
std::string diskUseTable(const std::vector<DockerDiskUse>& disk);

}  // namespace velko::cli
