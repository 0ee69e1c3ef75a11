#pragma once
// Finding the agents' log files: the JSON-lines files under a folder modified since a
// given moment. Not part of the public interface.

#include <cstdint>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::agents {

struct LogFile {
    std::string path;
    uint64_t size = 0;
};

// The regular files ending in ".jsonl" under `folder` (all depths, hidden entries
// included, folder links not followed) modified at or after `since`. With
// `recursive` false only `folder`'s own entries are looked at. A folder that cannot
// be listed contributes nothing.
std::vector<LogFile> logFilesSince(const std::string& folder, Instant since, bool recursive);

// How many log files have been opened for reading in this process (for tests that
// check an unchanged log is not read again).
uint64_t logOpenCount();
void countLogOpen();

}  // namespace velko::agents
