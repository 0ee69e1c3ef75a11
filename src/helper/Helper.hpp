#pragma once
// The helper program: start-up, serving, and the SIGTERM sequence.

#include <string>

#include "velko/Paths.hpp"

namespace velko::helper {

struct Options {
    std::string socket = paths::helperSocket;
    std::string allowedFile = paths::helperAllowedFile;
    std::string chargeFile = paths::chargeFile;
};

// Starts the helper and serves until SIGTERM. Returns the exit status: 1 when the
// socket cannot be opened, 0 after SIGTERM.
int run(const Options& options);

}  // namespace velko::helper
