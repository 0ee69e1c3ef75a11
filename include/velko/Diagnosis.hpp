#pragma once
// Plain-sentence problems a user should know about in one snapshot: memory
// pressure, a busy processor, heat, a nearly full startup disk, a worn battery, and
// the apps using the most CPU or memory.

#include <string>
#include <vector>

#include "velko/Models.hpp"

namespace velko::Diagnosis {

// The problems of `snapshot`, one English sentence each, in a fixed order (memory,
// processor, heat, startup disk, battery, CPU-heavy apps, memory-heavy apps); empty
// when nothing is wrong. Numbers follow the process-wide formatting settings.
std::vector<std::string> problems(const Snapshot& snapshot);

}  // namespace velko::Diagnosis
