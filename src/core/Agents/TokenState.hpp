#pragma once
// What the token counters have read today, shared by every call in the process and
// saved between runs by the token cache. Not part of the public interface.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velko/Agents.hpp"

namespace velko::agents {

// A Claude Code reply: a 128-bit digest of its message id and request id.
struct ReplyKey {
    uint64_t a = 0;
    uint64_t b = 0;
    bool operator==(const ReplyKey&) const = default;
};
struct ReplyKeyHash {
    size_t operator()(const ReplyKey& k) const noexcept { return static_cast<size_t>(k.a); }
};
ReplyKey replyKey(std::string_view messageId, std::string_view requestId);

// The counts of one Claude Code reply: its fullest transcript line. No padding, so an
// entry's bytes are its fields alone and the cache can hold entries as they lie in memory.
struct ReplyCounts {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cacheRead = 0;
    int64_t cacheWrite = 0;
    uint32_t model = 0;     // index into the folder's model names
    uint32_t reserved = 0;  // always 0

    bool operator==(const ReplyCounts&) const = default;
};

// The replies seen, each with its line of most output. What a saved state brought
// stays in one sorted block, used where it lies (in the cache file's mapping) without
// building a table entry by entry; replies seen since go to a hash table beside it.
class ReplyTable {
public:
    struct Entry {
        ReplyKey key;
        ReplyCounts counts;
        // Declared here, before the table's own comparison needs it (clang looks it up there).
        friend bool operator==(const Entry& x, const Entry& y) {
            return x.key == y.key && x.counts == y.counts;
        }
    };

    ReplyTable() = default;
    // A copy owns its entries (it never shares a mapping it could write through).
    ReplyTable(const ReplyTable& o);
    ReplyTable& operator=(const ReplyTable& o);
    ReplyTable(ReplyTable&& o) noexcept;
    ReplyTable& operator=(ReplyTable&& o) noexcept;

    // The counts kept for `key`, or nullptr when the reply is new. Valid until the next
    // add; changed through `update` only.
    ReplyCounts* find(const ReplyKey& key);
    void add(const ReplyKey& key, const ReplyCounts& counts);
    // Replaces the counts `find` gave.
    void update(ReplyCounts* kept, const ReplyCounts& counts);
    size_t size() const { return sortedSize_ + added_.size(); }
    // The sorted block, and the entries added since (in no order).
    std::span<const Entry> sortedBlock() const { return {sorted_, sortedSize_}; }
    std::span<const Entry> addedEntries() const { return added_; }
    // Every entry, sorted by key.
    std::vector<Entry> entries() const;
    // What changed since the sorted block was taken: the entries added and those of the
    // block updated, sorted by key.
    std::vector<Entry> changes() const;
    // Applies changes as `changes` gave them: an update where the block has the key, an
    // addition elsewhere.
    void apply(std::span<const Entry> changes);
    // Takes entries sorted by key, each key once.
    void assignSorted(std::vector<Entry> entries);
    // Uses `count` entries sorted by key at `data`, which `owner` keeps alive; the
    // memory is private to this process and may be written.
    void assignBorrowed(std::shared_ptr<void> owner, Entry* data, size_t count);
    bool operator==(const ReplyTable& o) const { return entries() == o.entries(); }

private:
    void rehash(size_t slots);

    std::vector<Entry> ownSorted_;
    std::shared_ptr<void> owner_;
    Entry* sorted_ = nullptr;
    size_t sortedSize_ = 0;
    std::vector<Entry> added_;
    std::vector<uint32_t> updated_;  // indexes into the sorted block, maybe repeated
    std::vector<uint32_t> slots_;    // open addressing: 0 empty, else index into added_ + 1
};

// Keys in the order the sorted block and the cache keep them.
inline bool keyLess(const ReplyKey& x, const ReplyKey& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
}

// One Claude Code configuration folder's day so far.
struct ClaudeFolderDay {
    // Transcript path → bytes consumed (up to and including the last newline read).
    std::unordered_map<std::string, uint64_t> offsets;
    // The model names the replies refer to.
    std::vector<std::string> models;
    ReplyTable replies;
    // Every reply and every line that names no reply, counted so far.
    TokenUsage totals;

    bool operator==(const ClaudeFolderDay&) const = default;
};

// A Codex session's running totals, as its token-count events report them.
struct CodexTotals {
    int64_t input = 0;  // including the cached part
    int64_t cached = 0;
    int64_t output = 0;

    bool operator==(const CodexTotals&) const = default;
};

// One Codex session file's day so far.
struct CodexSessionDay {
    uint64_t offset = 0;  // bytes consumed
    CodexTotals before;   // the last totals reported before today began
    CodexTotals latest;   // the last totals reported at all
    bool operator==(const CodexSessionDay&) const = default;
};

struct TokenState {
    std::string dayKey;  // the local day all of this belongs to
    std::unordered_map<std::string, ClaudeFolderDay> claude;  // by configuration folder
    std::unordered_map<std::string, CodexSessionDay> codex;   // by session file path
    // When the user's processes were last looked at for the configuration folders
    // they name; 0: not yet today.
    Instant processesLookedAt = 0;
    // Grows with every change, so an unchanged state is not saved again.
    uint64_t generation = 0;
    // The saved replies file the tables' sorted blocks came from ("": none), with its
    // size and check: while it is set, the tables' changes are all the state adds to it.
    std::string repliesFile;
    uint64_t repliesSize = 0;
    uint64_t repliesCheck = 0;

    // Empties everything when the state belongs to another day than `key`.
    void beginDay(const std::string& key) {
        if (dayKey == key) return;
        claude.clear();
        codex.clear();
        processesLookedAt = 0;
        repliesFile.clear();
        repliesSize = 0;
        repliesCheck = 0;
        dayKey = key;
        ++generation;
    }
};

// The process-wide state and the lock that guards it.
std::mutex& tokenStateLock();
TokenState& tokenState();
// Calls `f` with the process-wide state, under its lock, unless a newer call has moved
// the state on from the day `dayKey` (what was read belongs to the day before).
template <typename F>
void updateStateOf(const std::string& dayKey, F&& f) {
    std::lock_guard lock(tokenStateLock());
    TokenState& state = tokenState();
    if (state.dayKey == dayKey) f(state);
}

// The index of `model` among the folder's model names, added when new.
uint32_t modelIndex(ClaudeFolderDay& folder, std::string_view model);

// The state as the binary cache holds it, and back; `decodeTokenState` fails (and
// leaves `out` alone) on anything damaged, of another version, or truncated.
std::string encodeTokenState(const TokenState& state);
bool decodeTokenState(std::string_view bytes, TokenState& out);

// Forgets everything read (for tests that start from nothing).
void resetTokenState();

}  // namespace velko::agents
