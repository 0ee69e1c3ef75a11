#pragma once
// What the token counters have read today, shared by every call in the process and
// saved between runs by the token cache. Not part of the public interface.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "velko/Agents.hpp"

namespace velko::agents {

// The counts of one Claude Code reply: its fullest transcript line.
struct ReplyCounts {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cacheRead = 0;
    int64_t cacheWrite = 0;
    std::string model;

    bool operator==(const ReplyCounts&) const = default;
};

// One Claude Code configuration folder's day so far.
struct ClaudeFolderDay {
    // Transcript path → bytes consumed (up to and including the last newline read).
    std::unordered_map<std::string, uint64_t> offsets;
    // Reply key (message id, newline, request id) → the line with the most output.
    std::unordered_map<std::string, ReplyCounts> replies;
    // Lines that name no reply, each counted as it is.
    TokenUsage loose;

    bool operator==(const ClaudeFolderDay&) const = default;
};

// A Codex session's running totals, as its token-count events report them.
struct CodexTotals {
    int64_t input = 0;   // including the cached part
    int64_t cached = 0;
    int64_t output = 0;

    bool operator==(const CodexTotals&) const = default;
};

// One Codex session file's day so far.
struct CodexSessionDay {
    uint64_t offset = 0;     // bytes consumed
    CodexTotals before;      // the last totals reported before today began
    CodexTotals latest;      // the last totals reported at all
    bool operator==(const CodexSessionDay&) const = default;
};

struct TokenState {
    std::string dayKey;  // the local day all of this belongs to
    std::unordered_map<std::string, ClaudeFolderDay> claude;  // by configuration folder
    std::unordered_map<std::string, CodexSessionDay> codex;   // by session file path
    // Grows with every change, so an unchanged state is not saved again.
    uint64_t generation = 0;

    // Empties everything when the state belongs to another day than `key`.
    void beginDay(const std::string& key) {
        if (dayKey == key) return;
        claude.clear();
        codex.clear();
        dayKey = key;
        ++generation;
    }
};

// The process-wide state and the lock that guards it.
std::mutex& tokenStateLock();
TokenState& tokenState();

// The state as the binary cache holds it, and back; `decodeTokenState` fails (and
// leaves `out` alone) on anything damaged, of another version, or truncated.
std::string encodeTokenState(const TokenState& state);
bool decodeTokenState(std::string_view bytes, TokenState& out);

// Forgets everything read (for tests that start from nothing).
void resetTokenState();

}  // namespace velko::agents
