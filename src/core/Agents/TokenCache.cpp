// The token counters' read state saved between runs, so a one-shot `velko tokens`
// reads only what the logs gained since the previous run today.
//
// Two files, in host byte order (the cache never leaves the machine):
// - the replies file (the state file's name and ".replies"): "VELKOTKR", format version
//   (u32), the folders (u32 count; each a text and a u64 count of replies), zero bytes up
//   to a multiple of eight, every folder's replies as they lie in memory, sorted by key,
//   then a check (u64) of everything before it. It is written again only when the
//   replies added or changed since have grown to an eighth of it, so most runs leave it
//   as it is.
// - the state file: "VELKOTKN", format version, the day, the last look at the
//   processes, the size and check of the replies file it goes with (0 and 0: none, every
//   reply is in this file), each folder's offsets, models, totals and count of replies
//   held here, each Codex session, zero bytes up to a multiple of eight, those replies
//   (with a replies file: the ones added or changed since it was written, sorted by
//   key), then a check.
// Texts are a u32 length and the bytes. Files that are short, long, of another version,
// of another day, whose check differs or that do not go together are not used. Each is
// replaced whole (a new file renamed over the old one), never written in place.
//
// The files are mapped, not read: the replies are used where they lie instead of being
// copied into the process (each load still checks every byte of them).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "Agents/AgentsInternal.hpp"
#include "Agents/TokenState.hpp"
#include "FileText.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace agents {
namespace {

constexpr std::string_view stateMagic = "VELKOTKN";
constexpr std::string_view repliesMagic = "VELKOTKR";
constexpr uint32_t formatVersion = 5;
using Entry = ReplyTable::Entry;
static_assert(std::has_unique_object_representations_v<Entry> && sizeof(Entry) % 8 == 0);
constexpr uint64_t maxCacheBytes = uint64_t{512} << 20;

// The check of a file's bytes (XXH3, 64 bits), fed in pieces.
class Checksum {
public:
    Checksum() {
        XXH3_INITSTATE(&state_);
        XXH3_64bits_reset(&state_);
    }
    void add(const void* p, size_t n) { XXH3_64bits_update(&state_, p, n); }
    uint64_t value() const { return XXH3_64bits_digest(&state_); }

private:
    XXH3_state_t state_;
};

class Writer {
public:
    std::string out;
    template <typename T>
    void raw(T v) {
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void text(std::string_view s) {
        raw(static_cast<uint32_t>(s.size()));
        out.append(s);
    }
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <typename T>
    bool raw(T& v) {
        if (in_.size() - pos_ < sizeof v) return false;
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool text(std::string& s) {
        uint32_t n = 0;
        if (!raw(n) || in_.size() - pos_ < n) return false;
        s.assign(in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    bool bytes(void* out, size_t n) {
        if (in_.size() - pos_ < n) return false;
        std::memcpy(out, in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    // A count of records of at least `minBytes` each, checked against what is left.
    bool count(uint32_t& n, size_t minBytes) {
        return raw(n) && static_cast<uint64_t>(n) * minBytes <= in_.size() - pos_;
    }
    size_t position() const { return pos_; }
    bool atEnd() const { return pos_ == in_.size(); }

private:
    std::string_view in_;
    size_t pos_ = 0;
};

void writeCounts(Writer& w, int64_t a, int64_t b, int64_t c, int64_t d) {
    w.raw(a);
    w.raw(b);
    w.raw(c);
    w.raw(d);
}

void writeTotals(Writer& w, const CodexTotals& t) {
    w.raw(t.input);
    w.raw(t.cached);
    w.raw(t.output);
}

bool readTotals(Reader& r, CodexTotals& t) {
    return r.raw(t.input) && r.raw(t.cached) && r.raw(t.output);
}

// Writes every piece, a batch of them a call.
bool writePieces(int fd, std::vector<iovec> pieces) {
    size_t first = 0;
    while (first < pieces.size()) {
        const int batch = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, pieces.data() + first, batch);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto done = static_cast<size_t>(n);
        while (done > 0 && done >= pieces[first].iov_len) done -= pieces[first++].iov_len;
        if (done > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + done;
            pieces[first].iov_len -= done;
        }
    }
    return true;
}

std::string repliesPathOf(const std::string& statePath) { return statePath + ".replies"; }

// The size and check of a replies file.
struct RepliesMark {
    uint64_t size = 0;
    uint64_t check = 0;
};

// The state saved or loaded last, so an unchanged state is not written again.
struct SavedMark {
    std::string path;
    uint64_t generation = 0;
    bool valid = false;
};
SavedMark& savedMark() {
    static SavedMark m;
    return m;
}

// A file of the user's own, mapped private to this process and writable (what is
// written stays in this process).
struct Mapping {
    std::shared_ptr<void> owner;
    std::string_view bytes;
};
// The open file `fd` (left open), mapped so.
std::optional<Mapping> mapOwnFd(int fd) {
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= maxCacheBytes;
    const auto size = static_cast<size_t>(ok ? st.st_size : 0);
    void* map = ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) return std::nullopt;
    return Mapping{std::shared_ptr<void>(map, [size](void* p) { ::munmap(p, size); }),
                   std::string_view(static_cast<const char*>(map), size)};
}
std::optional<Mapping> mapOwnFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    auto map = mapOwnFd(fd);
    ::close(fd);
    return map;
}

// A file's pieces: its leading part, runs of replies (pointing into the state or into
// `owned`), then the check. Used while the state it points into stays as it is.
struct Pieces {
    std::string head;
    std::vector<std::vector<Entry>> owned;
    std::vector<iovec> list;
    uint64_t check = 0;

    void add(const void* p, size_t n) {
        if (n > 0) list.push_back({const_cast<void*>(p), n});
    }
    void addOwned(std::vector<Entry> entries) {
        owned.push_back(std::move(entries));  // moving keeps the entries where they are
        add(owned.back().data(), owned.back().size() * sizeof(Entry));
    }
    // The head padded to whole words goes first; the check of it all last.
    void finish() {
        Checksum c;
        for (const iovec& v : list) c.add(v.iov_base, v.iov_len);
        check = c.value();
        add(&check, sizeof check);
    }
    std::string joined() const {
        std::string out;
        for (const iovec& v : list) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
        return out;
    }
};

// Adds every reply of `table` in key order: the runs of its sorted block between the
// added ones.
void addAllReplies(Pieces& p, const ReplyTable& table) {
    std::vector<Entry> added(table.addedEntries().begin(), table.addedEntries().end());
    std::sort(added.begin(), added.end(),
              [](const Entry& x, const Entry& y) { return keyLess(x.key, y.key); });
    const std::span<const Entry> sorted = table.sortedBlock();
    const Entry* s = sorted.data();
    const Entry* a = added.data();
    const size_t sn = sorted.size(), an = added.size();
    auto before = [](const Entry& e, const ReplyKey& k) { return keyLess(e.key, k); };
    std::vector<std::pair<const Entry*, size_t>> runs;  // into `sorted` or `added`
    size_t i = 0, k = 0;
    while (i < sn || k < an) {
        const size_t j =
            k < an ? static_cast<size_t>(std::lower_bound(s + i, s + sn, a[k].key, before) - s)
                   : sn;
        if (j > i) runs.push_back({s + i, j - i});
        const size_t m =
            j < sn ? static_cast<size_t>(std::lower_bound(a + k, a + an, s[j].key, before) - a)
                   : an;
        if (m > k) runs.push_back({a + k, m - k});
        if (j == i && m == k) {  // a key in both (never added so): the block's stands
            runs.push_back({s + i, 1});
            ++i;
            ++k;
            continue;
        }
        i = j;
        k = m;
    }
    p.owned.push_back(std::move(added));  // moving keeps the entries where the runs point
    for (const auto& [first, n] : runs) p.add(first, n * sizeof(Entry));
}

void padToWords(std::string& s) { s.resize((s.size() + 7) / 8 * 8, '\0'); }

// The state file. With `replies` (the replies file it goes with, the state's
// `repliesFile`) it holds each table's changes since that file; without, every reply.
Pieces encodeState(const TokenState& state, const RepliesMark* replies) {
    Pieces p;
    Writer w;
    w.out.append(stateMagic);
    w.raw(formatVersion);
    w.text(state.dayKey);
    w.raw(state.processesLookedAt);
    w.raw(replies ? replies->size : uint64_t{0});  // never 0 for a real replies file
    w.raw(replies ? replies->check : uint64_t{0});
    w.raw(static_cast<uint32_t>(state.claude.size()));
    std::vector<std::vector<Entry>> changes;
    std::vector<const ReplyTable*> tables;
    for (const auto& [dir, folder] : state.claude) {
        w.text(dir);
        w.raw(static_cast<uint32_t>(folder.offsets.size()));
        for (const auto& [path, offset] : folder.offsets) {
            w.text(path);
            w.raw(offset);
        }
        w.raw(static_cast<uint32_t>(folder.models.size()));
        for (const std::string& model : folder.models) w.text(model);
        const TokenUsage& t = folder.totals;
        writeCounts(w, t.input, t.output, t.cacheRead, t.cacheWrite);
        w.raw(static_cast<uint32_t>(t.byModel.size()));
        for (const auto& [model, n] : t.byModel) {
            w.text(model);
            w.raw(n);
        }
        if (replies) {
            changes.push_back(folder.replies.changes());
            w.raw(static_cast<uint64_t>(changes.back().size()));
        } else {
            tables.push_back(&folder.replies);
            w.raw(static_cast<uint64_t>(folder.replies.size()));
        }
    }
    w.raw(static_cast<uint32_t>(state.codex.size()));
    for (const auto& [path, s] : state.codex) {
        w.text(path);
        w.raw(s.offset);
        writeTotals(w, s.before);
        writeTotals(w, s.latest);
    }
    padToWords(w.out);
    p.head = std::move(w.out);
    p.add(p.head.data(), p.head.size());
    p.owned.reserve(changes.size() + tables.size());
    for (auto& c : changes) p.addOwned(std::move(c));
    for (const ReplyTable* table : tables) addAllReplies(p, *table);
    p.finish();
    return p;
}

// The replies file: every table's replies.
Pieces encodeReplies(const TokenState& state) {
    Pieces p;
    Writer w;
    w.out.append(repliesMagic);
    w.raw(formatVersion);
    w.raw(static_cast<uint32_t>(state.claude.size()));
    for (const auto& [dir, folder] : state.claude) {
        w.text(dir);
        w.raw(static_cast<uint64_t>(folder.replies.size()));
    }
    padToWords(w.out);
    p.head = std::move(w.out);
    p.add(p.head.data(), p.head.size());
    p.owned.reserve(state.claude.size());
    for (const auto& [dir, folder] : state.claude) addAllReplies(p, folder.replies);
    p.finish();
    return p;
}

// The body of a file (all but its check) when its check and magic hold; "" otherwise.
std::string_view checkedBody(std::string_view bytes, std::string_view magic, uint64_t* check) {
    if (bytes.size() < magic.size() + sizeof(uint32_t) + sizeof(uint64_t) || bytes.size() % 8 != 0)
        return {};
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof(uint64_t));
    uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + body.size(), sizeof stored);
    Checksum c;
    c.add(body.data(), body.size());
    if (stored != c.value() || body.substr(0, magic.size()) != magic) return {};
    if (check) *check = stored;
    return body;
}

// Checks a run of `n` replies at `first` (the bytes may lie anywhere, so they are read
// field by field): each names one of `models`, its spare word is zero, the keys are in
// order and each once.
bool validReplies(const char* first, size_t n, size_t models) {
    ReplyKey prev;
    for (size_t k = 0; k < n; ++k) {
        const char* e = first + k * sizeof(Entry);
        ReplyKey key;
        uint32_t model = 0, reserved = 0;
        std::memcpy(&key.a, e + offsetof(Entry, key) + offsetof(ReplyKey, a), sizeof key.a);
        std::memcpy(&key.b, e + offsetof(Entry, key) + offsetof(ReplyKey, b), sizeof key.b);
        std::memcpy(&model, e + offsetof(Entry, counts) + offsetof(ReplyCounts, model), 4);
        std::memcpy(&reserved, e + offsetof(Entry, counts) + offsetof(ReplyCounts, reserved), 4);
        if (model >= models || reserved != 0) return false;
        if (k > 0 && !keyLess(prev, key)) return false;
        prev = key;
    }
    return true;
}

// Zero bytes from `pos` up to a multiple of eight; gives the position after them.
bool skipPadding(std::string_view body, size_t& pos) {
    for (; pos % 8 != 0; ++pos)
        if (pos >= body.size() || body[pos] != 0) return false;
    return true;
}

// The replies a state file holds for one folder.
struct HeldReplies {
    ClaudeFolderDay* folder;
    const char* first;
    size_t count;
};

// Reads a state file. `held` gets where each folder's replies lie in `bytes`, checked,
// and `replies` the size and check of the replies file it goes with.
bool decodeState(std::string_view bytes, TokenState& out, std::vector<HeldReplies>& held,
                 RepliesMark& replies) {
    const std::string_view body = checkedBody(bytes, stateMagic, nullptr);
    if (body.empty()) return false;
    Reader r(body);
    char skip[8];
    r.bytes(skip, stateMagic.size());
    uint32_t version = 0;
    if (!r.raw(version) || version != formatVersion) return false;
    TokenState s;
    uint32_t folders = 0;
    if (!r.text(s.dayKey) || !r.raw(s.processesLookedAt) || !r.raw(replies.size) ||
        !r.raw(replies.check) || !r.count(folders, 4))
        return false;
    std::vector<std::pair<ClaudeFolderDay*, uint64_t>> counts;
    for (uint32_t i = 0; i < folders; ++i) {
        std::string dir;
        ClaudeFolderDay folder;
        uint32_t n = 0;
        if (!r.text(dir) || !r.count(n, 12)) return false;
        folder.offsets.reserve(n);
        for (uint32_t k = 0; k < n; ++k) {
            std::string path;
            uint64_t offset = 0;
            if (!r.text(path) || !r.raw(offset)) return false;
            folder.offsets[std::move(path)] = offset;
        }
        if (!r.count(n, 4)) return false;
        folder.models.resize(n);
        for (std::string& model : folder.models)
            if (!r.text(model)) return false;
        TokenUsage& t = folder.totals;
        if (!r.raw(t.input) || !r.raw(t.output) || !r.raw(t.cacheRead) || !r.raw(t.cacheWrite) ||
            !r.count(n, 12))
            return false;
        for (uint32_t k = 0; k < n; ++k) {
            std::string model;
            int64_t v = 0;
            if (!r.text(model) || !r.raw(v)) return false;
            t.byModel[std::move(model)] = v;
        }
        uint64_t count = 0;
        if (!r.raw(count)) return false;
        auto [at, fresh] = s.claude.emplace(std::move(dir), std::move(folder));
        if (!fresh) return false;  // each folder once
        counts.push_back({&at->second, count});
    }
    uint32_t sessions = 0;
    if (!r.count(sessions, 60)) return false;
    for (uint32_t i = 0; i < sessions; ++i) {
        std::string path;
        CodexSessionDay d;
        if (!r.text(path) || !r.raw(d.offset) || !readTotals(r, d.before) ||
            !readTotals(r, d.latest))
            return false;
        s.codex[std::move(path)] = d;
    }
    size_t pos = r.position();
    if (!skipPadding(body, pos)) return false;
    held.clear();
    for (const auto& [folder, count] : counts) {
        if (count > (body.size() - pos) / sizeof(Entry)) return false;
        const auto n = static_cast<size_t>(count);
        if (!validReplies(body.data() + pos, n, folder->models.size())) return false;
        held.push_back({folder, body.data() + pos, n});
        pos += n * sizeof(Entry);
    }
    if (pos != body.size()) return false;
    out = std::move(s);  // the folders' nodes move with it: `held` still points at them
    return true;
}

// Reads a replies file into the state's tables (used where they lie in `map`), for the
// folders the state holds; false when it names another folder or is damaged.
bool decodeReplies(const Mapping& map, TokenState& state, uint64_t& check) {
    const std::string_view body = checkedBody(map.bytes, repliesMagic, &check);
    if (body.empty()) return false;
    Reader r(body);
    char skip[8];
    r.bytes(skip, repliesMagic.size());
    uint32_t version = 0, folders = 0;
    if (!r.raw(version) || version != formatVersion || !r.count(folders, 12)) return false;
    std::vector<std::pair<ClaudeFolderDay*, uint64_t>> counts;
    for (uint32_t i = 0; i < folders; ++i) {
        std::string dir;
        uint64_t count = 0;
        if (!r.text(dir) || !r.raw(count)) return false;
        auto found = state.claude.find(dir);
        if (found == state.claude.end()) return false;
        counts.push_back({&found->second, count});
    }
    size_t pos = r.position();
    if (!skipPadding(body, pos)) return false;
    std::vector<std::pair<ClaudeFolderDay*, std::pair<Entry*, size_t>>> blocks;
    for (const auto& [folder, count] : counts) {
        if (count > (body.size() - pos) / sizeof(Entry)) return false;
        const auto n = static_cast<size_t>(count);
        if (!validReplies(body.data() + pos, n, folder->models.size())) return false;
        // The mapping is private and writable: its replies may be updated in place.
        blocks.push_back(
            {folder, {reinterpret_cast<Entry*>(const_cast<char*>(body.data() + pos)), n}});
        pos += n * sizeof(Entry);
    }
    if (pos != body.size()) return false;
    for (const auto& [folder, block] : blocks)
        folder->replies.assignBorrowed(map.owner, block.first, block.second);
    return true;
}

// Replies at `first` as a table's whole sorted block, copied.
std::vector<Entry> copiedReplies(const char* first, size_t n) {
    std::vector<Entry> entries(n);
    if (n) std::memcpy(static_cast<void*>(entries.data()), first, n * sizeof(Entry));
    return entries;
}

// Writes the file under a temporary name and gives it its name. `written`, when given,
// gets the file as it was written, mapped from the descriptor that wrote it: another
// run may give the name to a file of its own at any moment.
bool writeFile(const std::string& path, const Pieces& pieces,
               std::optional<Mapping>* written = nullptr) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writePieces(fd, pieces.list);
    if (ok && written) {
        *written = mapOwnFd(fd);
        ok = written->has_value();
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

std::string encodeTokenState(const TokenState& state) {
    return encodeState(state, nullptr).joined();
}

bool decodeTokenState(std::string_view bytes, TokenState& out) {
    TokenState s;
    std::vector<HeldReplies> held;
    RepliesMark replies;
    if (!decodeState(bytes, s, held, replies) || replies.size != 0) return false;
    for (const HeldReplies& h : held)
        h.folder->replies.assignSorted(copiedReplies(h.first, h.count));
    out = std::move(s);
    return true;
}

}  // namespace agents

namespace Agents {

std::string tokenCachePath(const std::string& home) {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/velko/tokens.cache";
    return agents::homeOr(home) + "/.cache/velko/tokens.cache";
}

bool loadTokenCache(const std::string& path) {
    try {
        std::optional<agents::Mapping> map = agents::mapOwnFile(path);
        if (!map) return false;
        agents::TokenState loaded;
        std::vector<agents::HeldReplies> held;
        agents::RepliesMark replies;
        if (!agents::decodeState(map->bytes, loaded, held, replies)) return false;
        const agents::LocalDay today = agents::localDay(platform::system().clock->now());
        if (loaded.dayKey != today.key) return false;
        if (replies.size == 0 && replies.check == 0) {
            // Every reply is in the state file.
            for (const agents::HeldReplies& h : held)
                h.folder->replies.assignBorrowed(
                    map->owner, reinterpret_cast<agents::Entry*>(const_cast<char*>(h.first)),
                    h.count);
        } else {
            // The replies file it goes with, then the changes since.
            loaded.repliesFile = agents::repliesPathOf(path);
            loaded.repliesSize = replies.size;
            loaded.repliesCheck = replies.check;
            std::optional<agents::Mapping> base = agents::mapOwnFile(loaded.repliesFile);
            uint64_t check = 0;
            if (!base || base->bytes.size() != replies.size ||
                !agents::decodeReplies(*base, loaded, check) || check != replies.check)
                return false;
            for (const agents::HeldReplies& h : held)
                h.folder->replies.apply(std::span<const agents::Entry>(
                    reinterpret_cast<const agents::Entry*>(h.first), h.count));
        }
        std::lock_guard lock(agents::tokenStateLock());
        agents::TokenState& state = agents::tokenState();
        loaded.generation = state.generation + 1;
        state = std::move(loaded);
        agents::savedMark() = {path, state.generation, true};
        return true;
    } catch (...) {
        return false;
    }
}

bool saveTokenCache(const std::string& path) {
    try {
        std::lock_guard lock(agents::tokenStateLock());
        agents::TokenState& state = agents::tokenState();
        agents::SavedMark& mark = agents::savedMark();
        if (mark.valid && mark.path == path && mark.generation == state.generation) return true;
        if (state.dayKey.empty()) return true;  // nothing was ever read
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return false;
        if (!toolbox::makeOwnFolders(path.substr(0, slash))) return false;
        const std::string repliesPath = agents::repliesPathOf(path);
        // The replies file is written again when the state's replies did not come from
        // it, or when what changed since has grown to an eighth of it.
        size_t changed = 0, kept = 0;
        for (const auto& [dir, folder] : state.claude) {
            changed += folder.replies.addedEntries().size();
            kept += folder.replies.sortedBlock().size();
        }
        if (state.repliesFile != repliesPath || changed * 8 > kept) {
            state.repliesFile.clear();
            // Take the replies from the new file, so what changes from now on is told
            // against it.
            std::optional<agents::Mapping> base;
            if (!agents::writeFile(repliesPath, agents::encodeReplies(state), &base)) return false;
            uint64_t check = 0;
            if (!base || !agents::decodeReplies(*base, state, check)) return false;
            state.repliesFile = repliesPath;
            state.repliesSize = base->bytes.size();
            state.repliesCheck = check;
        }
        const agents::RepliesMark replies{state.repliesSize, state.repliesCheck};
        if (!agents::writeFile(path, agents::encodeState(state, &replies))) return false;
        mark = {path, state.generation, true};
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace Agents
}  // namespace velko
