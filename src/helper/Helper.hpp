#pragma once
// The helper program: start-up, serving, and the SIGTERM sequence.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "velko/Paths.hpp"

namespace velko::helper {

struct Options {
    std::string socket = paths::helperSocket;
    std::string allowedFile = paths::helperAllowedFile;
    std::string chargeFile = paths::chargeFile;
    // The group whose members may change fans and charging; nothing for the default
    // ("velko", else "sudo" and "wheel").
    std::optional<std::string> group;
};

// What one client may hold of the helper. A request line must be complete within
// five seconds of the connection; one user keeps at most 16 connections open and all
// users together 256; requests still arriving hold at most 16 MiB together.
inline constexpr double requestTimeout = 5;
inline constexpr size_t connectionsPerUid = 16;
inline constexpr size_t connections = 256;
inline constexpr size_t unfinishedBytes = 16 * 1024 * 1024;
// How long a stopping helper waits for the requests it has taken in to be answered.
inline constexpr std::chrono::milliseconds stopDrainLimit{3000};

// Starts the helper and serves until SIGTERM. Returns the exit status: 1 when the
// socket cannot be opened, 0 after SIGTERM.
int run(const Options& options);

// Every fan back to automatic control and charging back to normal, then returns:
// 0 when every write went through, 1 otherwise (each failure is logged).
int restore(const Options& options);

}  // namespace velko::helper
