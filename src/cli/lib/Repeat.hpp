#pragma once
// Repeat modes of the snapshot commands (top, status): one block per tick for scripts
// and logs, or one JSON document per line.

#include <cstdint>
#include <functional>

#include "Command.hpp"
#include "velko/Models.hpp"

namespace velko::cli {

struct RepeatOptions {
    double interval = 0;  // seconds between blocks; 0 without --interval
    int64_t count = 0;    // blocks to print; 0 means until interrupted
    CLI::Option* intervalOption = nullptr;
    CLI::Option* countOption = nullptr;

    bool on() const;
};

// Adds --interval S and --count N to a command.
void addRepeatOptions(CLI::App* sub, RepeatOptions& options);

// Prints blocks: the first from a warm sample (rates over a short first interval), the next from
// one sample each `interval` seconds; `print` writes one block (`first` for the first).
// Text blocks are separated by a blank line; output is flushed after each block.
void repeat(const Context& ctx, const RepeatOptions& options,
            const std::function<void(const Snapshot&, bool first)>& print);

// One JSON document on one line.
void printJsonLine(const nlohmann::json& doc);

}  // namespace velko::cli
