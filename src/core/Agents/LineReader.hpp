#pragma once
// Reads the complete lines that a log file gained after a known offset, handing on
// only the lines that hold a given marker. Not part of the public interface.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace velko::agents {

// Bytes that must stay readable past the end of any line handed on (what the JSON
// parser may look at beyond a document).
inline constexpr size_t linePadding = 64;

// The first occurrence of `marker` (at least 4 bytes) in [p, end), or nullptr. Two of
// the marker's bytes are compared 16 positions at a time (the compiler's vector types:
// SSE2 on x86-64, NEON on ARM), so only the rare positions where both match are
// compared in full; markers seldom occur in the long texts of a log.
inline const char* findMarker(const char* p, const char* end, std::string_view marker) {
    typedef unsigned char Bytes __attribute__((vector_size(16)));
    const size_t k = marker.size();
    const size_t i1 = 1, i2 = k - 2;
    const Bytes a = Bytes{} + static_cast<unsigned char>(marker[i1]);
    const Bytes b = Bytes{} + static_cast<unsigned char>(marker[i2]);
    while (static_cast<size_t>(end - p) >= 16 + k) {
        Bytes x, y;
        std::memcpy(&x, p + i1, 16);
        std::memcpy(&y, p + i2, 16);
        const auto both = (x == a) & (y == b);
        uint64_t lo, hi;
        std::memcpy(&lo, &both, 8);
        std::memcpy(&hi, reinterpret_cast<const char*>(&both) + 8, 8);
        while (lo | hi) {
            const int bit = lo ? __builtin_ctzll(lo) : 64 + __builtin_ctzll(hi);
            const char* at = p + bit / 8;
            if (std::memcmp(at, marker.data(), k) == 0) return at;
            if (lo)
                lo &= ~(uint64_t{0xff} << (bit & 63));
            else
                hi &= ~(uint64_t{0xff} << (bit & 63));
        }
        p += 16;
    }
    return static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), marker.data(), k));
}

// A read buffer reused from file to file; it grows without being zero-filled.
class LineBuffer {
public:
    char* data() { return data_.get(); }
    size_t capacity() const { return capacity_; }
    // Room for at least `n` bytes plus the padding; keeps the first `keep` bytes.
    void reserve(size_t n, size_t keep) {
        if (n + linePadding <= capacity_) return;
        size_t cap = capacity_ ? capacity_ : 64 * 1024;
        while (cap < n + linePadding) cap *= 2;
        auto next = std::make_unique_for_overwrite<char[]>(cap);
        if (keep) std::memcpy(next.get(), data_.get(), keep);
        data_ = std::move(next);
        capacity_ = cap;
    }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
};

// The largest read at once: big logs are parsed piece by piece while the bytes are
// still in the processor's cache.
inline constexpr size_t lineReadChunk = size_t{256} << 10;

// Reads `fd` (positioned nowhere in particular) from `offset`, where `size` is what
// the file measured a moment ago, and calls `onLine(line, lineOffset, readable)` for
// every complete line holding `marker`: `line` without its newline, `lineOffset` its
// position in the file, `readable` how many bytes from its start may be read. Gives
// the offset just past the last newline read (`offset` itself when there was none),
// so an unfinished last line is read again, whole, once it is complete.
template <typename OnLine>
uint64_t readMarkedLines(int fd, uint64_t offset, uint64_t size, std::string_view marker,
                         LineBuffer& buffer, OnLine&& onLine) {
    uint64_t consumed = offset;  // file position just past the last newline seen
    uint64_t position = offset;  // file position of the next byte to read
    size_t filled = 0;           // bytes in the buffer, starting at `consumed`
    // One byte more than the file measured, so that a read short of it means the end
    // without another call; past that (the file grew meanwhile), whole chunks.
    uint64_t expected = size > offset ? size - offset + 1 : 1;
    for (;;) {
        const size_t want = static_cast<size_t>(
            expected > 0 && expected < lineReadChunk ? expected : lineReadChunk);
        buffer.reserve(filled + want, filled);
        ssize_t got = ::pread(fd, buffer.data() + filled, want, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const size_t before = filled;
        filled += static_cast<size_t>(got);
        position += static_cast<uint64_t>(got);
        expected =
            expected > static_cast<uint64_t>(got) ? expected - static_cast<uint64_t>(got) : 0;
        char* data = buffer.data();
        std::memset(data + filled, 0, linePadding);
        const char* lastNl =
            static_cast<const char*>(memrchr(data + before, '\n', filled - before));
        if (lastNl) {
            const char* end = lastNl;  // the complete lines are [data, end)
            const char* p = data;
            while (p < end) {
                const char* hit = findMarker(p, end, marker);
                if (!hit) break;
                const char* prevNl =
                    static_cast<const char*>(memrchr(p, '\n', static_cast<size_t>(hit - p)));
                const char* lineStart = prevNl ? prevNl + 1 : p;
                const char* lineEnd = static_cast<const char*>(
                    std::memchr(hit, '\n', static_cast<size_t>(end - hit)));
                if (!lineEnd) lineEnd = end;
                onLine(std::string_view(lineStart, static_cast<size_t>(lineEnd - lineStart)),
                       consumed + static_cast<uint64_t>(lineStart - data),
                       static_cast<size_t>(data + filled + linePadding - lineStart));
                p = lineEnd + 1;
            }
            const size_t used = static_cast<size_t>(lastNl - data) + 1;
            consumed += used;
            filled -= used;
            std::memmove(data, data + used, filled);
        }
        if (static_cast<size_t>(got) < want) break;  // the end of the file
    }
    return consumed;
}

}  // namespace velko::agents
