#pragma once
// The projects command's text.

#include <string>

#include "velko/Instant.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {

// Each project (its CPU, memory and ports) with a table of its processes and their
// state at `now`; then, each only when it has rows, the idle terminals, the stuck
// processes and the listening ports.
std::string projectsText(const ProjectScan& scan, Instant now);

}  // namespace velko::cli
