// The token counters' read state saved between runs, so a one-shot `velko tokens`
// reads only what the logs gained since the previous run today.
//
// File layout (host byte order; the cache never leaves the machine):
//   "VELKOTKN", format version (u32), the state but for the replies seen, zero bytes up
//   to a multiple of eight, every folder's replies as they lie in memory (in the order
//   the folders were listed, each folder's sorted by key), then a check (u64) of
//   everything before it. Texts are a u32 length and the bytes. A file that is short,
//   long, of another version, of another day or whose check differs is not used.
//
// The file is mapped, not read: the replies are used where they lie, so a run that
// reads little of the logs touches little of the cache, and writing it again passes
// the unchanged runs of replies from the mapping straight to the kernel.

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
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Agents/AgentsInternal.hpp"
#include "Agents/TokenState.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace agents {
namespace {

constexpr std::string_view magic = "VELKOTKN";
constexpr uint32_t formatVersion = 4;
using Entry = ReplyTable::Entry;
static_assert(std::has_unique_object_representations_v<Entry> && sizeof(Entry) % 8 == 0);
constexpr uint64_t maxCacheBytes = uint64_t{512} << 20;

// The check on the cache's bytes, fed in pieces of whole eight-byte words. Each word
// goes to one of four lanes in turn (so the multiplies of one lane need not wait for
// another's); every step of a lane (an xor, a multiply by an odd number, an xor-shift)
// can be undone, and so can the final combination of the lanes, so any change of one
// word changes the result.
class Checksum {
public:
    explicit Checksum(uint64_t totalBytes) {
        for (int i = 0; i < 4; ++i) lane_[i] = basis ^ totalBytes ^ (uint64_t(i) << 56);
    }
    void add(const char* p, size_t n) {
        size_t i = 0;
        for (; i < n && (words_ & 3) != 0; i += 8) word(p + i);
        for (; i + 32 <= n; i += 32) {
            for (int k = 0; k < 4; ++k) lane_[k] = step(lane_[k], load(p + i + 8 * k));
            words_ += 4;
        }
        for (; i < n; i += 8) word(p + i);
    }
    uint64_t value() const {
        uint64_t h = basis;
        for (uint64_t l : lane_) h = step(h, l);
        return h;
    }

private:
    static constexpr uint64_t basis = 14695981039346656037ull;
    static constexpr uint64_t prime = 1099511628211ull;
    static uint64_t load(const char* p) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    static uint64_t step(uint64_t h, uint64_t w) {
        h = (h ^ w) * prime;
        return h ^ (h >> 32);
    }
    void word(const char* p) {
        lane_[words_ & 3] = step(lane_[words_ & 3], load(p));
        ++words_;
    }
    uint64_t lane_[4];
    uint64_t words_ = 0;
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

// Creates `dir` and its missing parents, private to the user.
bool makeFolders(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The state as pieces of the file: everything but the replies, then runs of replies
// (the unchanged ones from where the state holds them, the new ones sorted in
// `added`), then the check. Every piece is a whole number of words. The pieces point
// into the state: used under the state lock.
struct Encoded {
    std::string head;
    std::vector<std::vector<Entry>> added;  // each folder's new replies, sorted
    std::vector<iovec> pieces;              // the check last
    uint64_t check = 0;
};

void addPiece(std::vector<iovec>& pieces, const void* p, size_t n) {
    if (n > 0) pieces.push_back({const_cast<void*>(p), n});
}

// Adds `table`'s replies in key order: the runs of its sorted block between the new ones.
void addReplies(Encoded& e, const ReplyTable& table) {
    std::vector<Entry> added(table.addedEntries().begin(), table.addedEntries().end());
    std::sort(added.begin(), added.end(),
              [](const Entry& x, const Entry& y) { return keyLess(x.key, y.key); });
    const std::span<const Entry> sorted = table.sortedBlock();
    const Entry* s = sorted.data();
    const Entry* a = added.data();
    const size_t S = sorted.size(), A = added.size();
    auto before = [](const Entry& e, const ReplyKey& k) { return keyLess(e.key, k); };
    size_t i = 0, k = 0;
    while (i < S || k < A) {
        const size_t j =
            k < A ? static_cast<size_t>(std::lower_bound(s + i, s + S, a[k].key, before) - s) : S;
        addPiece(e.pieces, s + i, (j - i) * sizeof(Entry));
        const size_t m =
            j < S ? static_cast<size_t>(std::lower_bound(a + k, a + A, s[j].key, before) - a) : A;
        addPiece(e.pieces, a + k, (m - k) * sizeof(Entry));
        if (j == i && m == k) {  // a key in both (never added so): the kept one stands
            addPiece(e.pieces, s + i, sizeof(Entry));
            ++i;
            ++k;
            continue;
        }
        i = j;
        k = m;
    }
    e.added.push_back(std::move(added));  // moving keeps the entries where the pieces point
}

Encoded encodePieces(const TokenState& state) {
    Encoded e;
    Writer w;
    w.out.append(magic);
    w.raw(formatVersion);
    w.text(state.dayKey);
    w.raw(state.processesLookedAt);
    w.raw(static_cast<uint32_t>(state.claude.size()));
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
        w.raw(static_cast<uint64_t>(folder.replies.size()));
        tables.push_back(&folder.replies);
    }
    w.raw(static_cast<uint32_t>(state.codex.size()));
    for (const auto& [path, s] : state.codex) {
        w.text(path);
        w.raw(s.offset);
        writeTotals(w, s.before);
        writeTotals(w, s.latest);
    }
    w.out.resize((w.out.size() + 7) / 8 * 8, '\0');
    e.head = std::move(w.out);
    e.added.reserve(tables.size());
    addPiece(e.pieces, e.head.data(), e.head.size());
    for (const ReplyTable* table : tables) addReplies(e, *table);
    uint64_t body = 0;
    for (const iovec& v : e.pieces) body += v.iov_len;
    Checksum check(body);
    for (const iovec& v : e.pieces) check.add(static_cast<const char*>(v.iov_base), v.iov_len);
    e.check = check.value();
    addPiece(e.pieces, &e.check, sizeof e.check);
    return e;
}

// Reads a state from `bytes`. With an `owner` the bytes are memory it keeps alive,
// private to this process, writable and aligned to eight: the replies are used where
// they lie. Without one they are copied.
bool decodeState(std::string_view bytes, const std::shared_ptr<void>& owner, TokenState& out) {
    if (bytes.size() < magic.size() + sizeof(uint32_t) + sizeof(uint64_t) || bytes.size() % 8 != 0)
        return false;
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof(uint64_t));
    uint64_t hash = 0;
    std::memcpy(&hash, bytes.data() + body.size(), sizeof hash);
    Checksum check(body.size());
    check.add(body.data(), body.size());
    if (hash != check.value() || body.substr(0, magic.size()) != magic) return false;
    Reader r(body);
    char skip[8];
    r.bytes(skip, magic.size());
    uint32_t version = 0;
    if (!r.raw(version) || version != formatVersion) return false;
    TokenState s;
    uint32_t folders = 0;
    if (!r.text(s.dayKey) || !r.raw(s.processesLookedAt) || !r.count(folders, 4)) return false;
    struct Replies {
        ClaudeFolderDay* folder;
        uint64_t count;
    };
    std::vector<Replies> replies;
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
        replies.push_back({&at->second, count});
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
    // Zero bytes up to the replies.
    size_t pos = r.position();
    for (; pos % 8 != 0; ++pos)
        if (pos >= body.size() || body[pos] != 0) return false;
    for (const Replies& f : replies) {
        if (f.count > (body.size() - pos) / sizeof(Entry)) return false;
        const auto n = static_cast<size_t>(f.count);
        const char* first = body.data() + pos;
        // Each entry's model named, its spare word zero, the keys in order and each once
        // (read field by field: the bytes may lie anywhere).
        ReplyKey prev;
        for (size_t k = 0; k < n; ++k) {
            const char* e = first + k * sizeof(Entry);
            ReplyKey key;
            uint32_t model = 0, reserved = 0;
            std::memcpy(&key.a, e + offsetof(Entry, key) + offsetof(ReplyKey, a), sizeof key.a);
            std::memcpy(&key.b, e + offsetof(Entry, key) + offsetof(ReplyKey, b), sizeof key.b);
            std::memcpy(&model, e + offsetof(Entry, counts) + offsetof(ReplyCounts, model), 4);
            std::memcpy(&reserved, e + offsetof(Entry, counts) + offsetof(ReplyCounts, reserved),
                        4);
            if (model >= f.folder->models.size() || reserved != 0) return false;
            if (k > 0 && !keyLess(prev, key)) return false;
            prev = key;
        }
        if (owner) {
            f.folder->replies.assignBorrowed(owner,
                                             reinterpret_cast<Entry*>(const_cast<char*>(first)), n);
        } else {
            std::vector<Entry> entries(n);
            if (n) std::memcpy(entries.data(), first, n * sizeof(Entry));
            f.folder->replies.assignSorted(std::move(entries));
        }
        pos += n * sizeof(Entry);
    }
    if (pos != body.size()) return false;
    out = std::move(s);
    return true;
}

}  // namespace

std::string encodeTokenState(const TokenState& state) {
    const Encoded e = encodePieces(state);
    std::string out;
    for (const iovec& v : e.pieces) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return out;
}

bool decodeTokenState(std::string_view bytes, TokenState& out) {
    return decodeState(bytes, nullptr, out);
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
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0) return false;
        struct stat st {};
        // Only the user's own regular file is trusted.
        const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                        st.st_size > 0 &&
                        static_cast<uint64_t>(st.st_size) <= agents::maxCacheBytes;
        const auto size = static_cast<size_t>(ok ? st.st_size : 0);
        // A private mapping: the replies kept in it may be updated in place without
        // the file changing (the cache is only ever replaced whole, never rewritten).
        void* map =
            ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (map == MAP_FAILED) return false;
        std::shared_ptr<void> owner(map, [size](void* p) { ::munmap(p, size); });
        agents::TokenState loaded;
        if (!agents::decodeState(std::string_view(static_cast<const char*>(map), size), owner,
                                 loaded))
            return false;
        const agents::LocalDay today = agents::localDay(platform::system().clock->now());
        if (loaded.dayKey != today.key) return false;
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
        const agents::TokenState& state = agents::tokenState();
        agents::SavedMark& mark = agents::savedMark();
        if (mark.valid && mark.path == path && mark.generation == state.generation) return true;
        if (state.dayKey.empty()) return true;  // nothing was ever read
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return false;
        if (!agents::makeFolders(path.substr(0, slash))) return false;
        // Written while the lock is held: the pieces point into the state.
        const agents::Encoded encoded = agents::encodePieces(state);
        std::string temp = path + ".XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = agents::writePieces(fd, encoded.pieces);
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            return false;
        }
        mark = {path, state.generation, true};
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace Agents
}  // namespace velko
