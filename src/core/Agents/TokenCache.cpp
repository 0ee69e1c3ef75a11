// The token counters' read state saved between runs, so a one-shot `velko tokens`
// reads only what the logs gained since the previous run today.
//
// File layout (host byte order; the cache never leaves the machine):
//   "VELKOTKN", format version (u32), then the state, then an FNV-1a hash (u64) of
//   everything before it. Texts are a u32 length and the bytes. A file that is short,
//   long, of another version, of another day or whose hash differs is not used.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "Agents/AgentsInternal.hpp"
#include "Agents/TokenState.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace agents {
namespace {

constexpr std::string_view magic = "VELKOTKN";
constexpr uint32_t formatVersion = 3;
static_assert(std::is_trivially_copyable_v<ReplyTable::Entry>);
constexpr uint64_t maxCacheBytes = uint64_t{512} << 20;

// The check on the cache's bytes, eight at a time: every step (an xor, a multiply by an
// odd number, an xor-shift) can be undone, so any change of one word changes the result.
uint64_t checksum(std::string_view bytes) {
    constexpr uint64_t prime = 1099511628211ull;
    uint64_t h = 14695981039346656037ull ^ bytes.size();
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= bytes.size(); i += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        h = (h ^ word) * prime;
        h ^= h >> 32;
    }
    for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * prime;
    return h;
}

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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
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

}  // namespace

std::string encodeTokenState(const TokenState& state) {
    Writer w;
    w.out.append(magic);
    w.raw(formatVersion);
    w.text(state.dayKey);
    w.raw(state.processesLookedAt);
    w.raw(static_cast<uint32_t>(state.claude.size()));
    for (const auto& [dir, folder] : state.claude) {
        w.text(dir);
        w.raw(static_cast<uint32_t>(folder.offsets.size()));
        for (const auto& [path, offset] : folder.offsets) {
            w.text(path);
            w.raw(offset);
        }
        w.raw(static_cast<uint32_t>(folder.models.size()));
        for (const std::string& model : folder.models) w.text(model);
        w.raw(static_cast<uint32_t>(folder.replies.size()));
        // The entries as they lie in memory, padding zeroed, so loading is one copy.
        for (const ReplyTable::Entry& e : folder.replies.entries()) {
            ReplyTable::Entry clean;
            std::memset(static_cast<void*>(&clean), 0, sizeof clean);
            clean.key = e.key;
            clean.counts.input = e.counts.input;
            clean.counts.output = e.counts.output;
            clean.counts.cacheRead = e.counts.cacheRead;
            clean.counts.cacheWrite = e.counts.cacheWrite;
            clean.counts.model = e.counts.model;
            w.raw(clean);
        }
        const TokenUsage& t = folder.totals;
        writeCounts(w, t.input, t.output, t.cacheRead, t.cacheWrite);
        w.raw(static_cast<uint32_t>(t.byModel.size()));
        for (const auto& [model, n] : t.byModel) {
            w.text(model);
            w.raw(n);
        }
    }
    w.raw(static_cast<uint32_t>(state.codex.size()));
    for (const auto& [path, s] : state.codex) {
        w.text(path);
        w.raw(s.offset);
        writeTotals(w, s.before);
        writeTotals(w, s.latest);
    }
    w.raw(checksum(w.out));
    return std::move(w.out);
}

bool decodeTokenState(std::string_view bytes, TokenState& out) {
    if (bytes.size() < magic.size() + sizeof(uint32_t) + sizeof(uint64_t)) return false;
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof(uint64_t));
    uint64_t hash = 0;
    std::memcpy(&hash, bytes.data() + body.size(), sizeof hash);
    if (hash != checksum(body) || body.substr(0, magic.size()) != magic) return false;
    Reader r(body.substr(magic.size()));
    uint32_t version = 0;
    if (!r.raw(version) || version != formatVersion) return false;
    TokenState s;
    uint32_t folders = 0;
    if (!r.text(s.dayKey) || !r.raw(s.processesLookedAt) || !r.count(folders, 4)) return false;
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
        if (!r.count(n, sizeof(ReplyTable::Entry))) return false;
        std::vector<ReplyTable::Entry> entries(n);
        if (!r.bytes(entries.data(), n * sizeof(ReplyTable::Entry))) return false;
        for (uint32_t k = 0; k < n; ++k) {
            const ReplyTable::Entry& e = entries[k];
            if (e.counts.model >= folder.models.size()) return false;
            // Saved in key order, each key once.
            if (k > 0 && !(entries[k - 1].key.a < e.key.a ||
                           (entries[k - 1].key.a == e.key.a && entries[k - 1].key.b < e.key.b)))
                return false;
        }
        folder.replies.assignSorted(std::move(entries));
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
        s.claude[std::move(dir)] = std::move(folder);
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
    if (!r.atEnd()) return false;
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
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0) return false;
        std::unique_ptr<char[]> data;
        size_t size = 0;
        struct stat st {};
        // Only the user's own regular file is trusted.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                  static_cast<uint64_t>(st.st_size) <= agents::maxCacheBytes;
        if (ok) {
            size = static_cast<size_t>(st.st_size);
            data = std::make_unique_for_overwrite<char[]>(size);
            size_t got = 0;
            while (got < size) {
                ssize_t n = ::read(fd, data.get() + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            ok = got == size;
        }
        ::close(fd);
        agents::TokenState loaded;
        if (!ok || !agents::decodeTokenState(std::string_view(data.get(), size), loaded))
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
        std::string bytes;
        uint64_t generation = 0;
        {
            std::lock_guard lock(agents::tokenStateLock());
            const agents::TokenState& state = agents::tokenState();
            const agents::SavedMark& mark = agents::savedMark();
            if (mark.valid && mark.path == path && mark.generation == state.generation) return true;
            if (state.dayKey.empty()) return true;  // nothing was ever read
            bytes = agents::encodeTokenState(state);
            generation = state.generation;
        }
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return false;
        const std::string dir = path.substr(0, slash);
        if (!agents::makeFolders(dir)) return false;
        std::string temp = path + ".XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = agents::writeAll(fd, bytes);
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            return false;
        }
        std::lock_guard lock(agents::tokenStateLock());
        agents::savedMark() = {path, generation, true};
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace Agents
}  // namespace velko
