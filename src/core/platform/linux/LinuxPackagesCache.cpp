/*
 * Saves the package index to one file and later maps it back, so that lookups search the mapped
 * hashes without reading dpkg's lists again. The file holds the magic, the header, the var path, a
 * pair of lengths per package, the joined names and versions, padding, the hashes and then the
 * owners; writePackageCache and MappedPackageCache::open must agree on this order. Numbers are
 * stored in the machine's own byte order. A file is accepted only if its stamp equals the one the
 * caller took from dpkg's current state, and any mismatch gives nothing, upon which PackageIndex
 * reads the lists.
 */
#include "platform/linux/LinuxPackagesCache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "FileText.hpp"

namespace velko::platform::linux {
namespace {

// A new one for every change of the layout, of packagePathHash or of the indexing rule.
constexpr char magic[8] = {'V', 'L', 'K', 'P', 'K', 'G', 'S', '1'};
// Larger than any index a distribution's lists make (some 150,000 files here).
constexpr uint64_t maxEntries = 64u << 20;
// These limits also keep the offset sums in open far from overflow: at most 8 MiB of length pairs
// and 768 MiB of hashes and owners.
constexpr uint64_t maxPackages = 1u << 20;

// The header after the magic: the stamp, then the sizes of what follows.
struct Header {
    // In the order of DpkgStamp's fields; the writer and open both rely on it.
    uint64_t stamp[6];
    // varSize and textSize are in bytes, the other two are counts. Ten 64-bit fields leave no
    // gaps, so the struct is written and read as raw bytes.
    uint64_t varSize, packageCount, entryCount, textSize;
};

uint64_t nanoseconds(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t padded(size_t n) { return (n + 7) & ~size_t{7}; }

void append(std::string& out, const void* data, size_t size) {
    out.append(static_cast<const char*>(data), size);
}

// write may take only part of the data, so this goes on with the rest. An interrupted call is
// retried; a result of 0 counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// 64-bit FNV-1a, wrapping on overflow. The bytes are taken as unsigned so that non-ASCII paths
// hash alike whether char is signed or not. The index stores the hash and not the path.
uint64_t packagePathHash(std::string_view path) {
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3u;
    }
    return h;
}

// The folder's time changes when a list is added, removed or renamed; the status file's inode,
// size and time cover changes to the package records. Nothing when either can't be examined, and
// then PackageIndex uses no cache.
std::optional<DpkgStamp> dpkgStamp(const std::string& var) {
    struct stat info {
    }, status{};
    if (::stat((var + "/lib/dpkg/info").c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::stat((var + "/lib/dpkg/status").c_str(), &status) != 0)
        return std::nullopt;
    return DpkgStamp{info.st_dev,
                     info.st_ino,
                     nanoseconds(info.st_mtim),
                     status.st_ino,
                     static_cast<uint64_t>(status.st_size),
                     nanoseconds(status.st_mtim)};
}

bool settled(const DpkgStamp& stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Two changes close together can carry the same file time, so a recent stamp can't prove that
    // nothing changed. With the last change at 100 s, the answer is false at 101 s and true from
    // 102 s.
    const uint64_t margin = 2000000000u;
    const uint64_t latest = std::max(stamp.infoModified, stamp.statusModified);
    // The first test keeps the unsigned subtraction from wrapping. A modification time in the
    // future counts as unsettled.
    return nanoseconds(now) >= margin && latest <= nanoseconds(now) - margin;
}

// Relative values of either variable are ignored, as is a HOME of "/". The "" returned when
// neither fits turns the cache off, since both writing and opening refuse an empty path.
std::string packageCachePath(const std::string& var) {
    std::string folder;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        folder = std::string(xdg) + "/velko";
    else if (const char* home = std::getenv("HOME"); home && *home == '/' && home[1] != '\0')
        folder = std::string(home) + "/.cache/velko";
    else
        return "";
    // Each var root gets its own file. The name takes 32 characters and the terminator, within the
    // 40 here.
    char name[40];
    std::snprintf(name, sizeof name, "/packages-%016llx.index",
                  static_cast<unsigned long long>(packagePathHash(var)));
    return folder + name;
}

bool writePackageCache(const std::string& path, const std::string& var, const DpkgStamp& stamp,
                       const PackageTable& table) {
    if (path.empty() || table.hashes.size() != table.owners.size()) return false;
    std::string text;
    std::string sizes;
    for (const auto& p : table.packages) {
        // The text has no separators, so these lengths are the only way to split it: "bash" and
        // "5.2" are stored as 4, 3 and "bash5.2".
        const uint32_t lengths[2] = {static_cast<uint32_t>(p.package.size()),
                                     static_cast<uint32_t>(p.version.size())};
        append(sizes, lengths, sizeof lengths);
        text += p.package;
        text += p.version;
    }
    const Header header{{stamp.infoDevice, stamp.infoInode, stamp.infoModified, stamp.statusInode,
                         stamp.statusSize, stamp.statusModified},
                        var.size(),
                        table.packages.size(),
                        table.hashes.size(),
                        text.size()};
    std::string out;
    out.reserve(sizeof magic + sizeof header + var.size() + sizes.size() + text.size() + 8 +
                table.hashes.size() * 12);
    append(out, magic, sizeof magic);
    append(out, &header, sizeof header);
    out += var;
    out += sizes;
    out += text;
    // open reads the hashes in place as 64-bit values, so they must start at a multiple of 8. The
    // owners after them are then aligned too.
    out.resize(padded(out.size()), '\0');
    append(out, table.hashes.data(), table.hashes.size() * sizeof(uint64_t));
    append(out, table.owners.data(), table.owners.size() * sizeof(uint32_t));

    const auto slash = path.rfind('/');
    if (slash == std::string::npos || !toolbox::makeOwnFolders(path.substr(0, slash))) return false;
    // The temporary file is in the target's folder because rename can't cross file systems.
    // Replacing the name also leaves a process that has the old file mapped with its old contents.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // On disk before it takes the name: the index has no check of its own, and a crash
    // right after the rename must not leave a file of the right size holding zeros.
    const bool written = writeAll(fd, out) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::optional<MappedPackageCache> MappedPackageCache::open(const std::string& path,
                                                           const std::string& var,
                                                           const DpkgStamp& stamp) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // The size is checked before mapping because the magic and header are read below without
    // further tests.
    const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     static_cast<uint64_t>(st.st_size) >= sizeof magic + sizeof(Header);
    void* map =
        own ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
            : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return std::nullopt;
    // From here the object owns the mapping, so each early return below unmaps it through the
    // destructor.
    MappedPackageCache cache;
    cache.map_ = map;
    cache.size_ = static_cast<size_t>(st.st_size);
    const char* data = static_cast<const char*>(map);

    Header h{};
    std::memcpy(&h, data + sizeof magic, sizeof h);
    const DpkgStamp written{h.stamp[0], h.stamp[1], h.stamp[2], h.stamp[3], h.stamp[4], h.stamp[5]};
    if (std::memcmp(data, magic, sizeof magic) != 0 || !(written == stamp) ||
        h.varSize != var.size() || h.packageCount > maxPackages || h.entryCount > maxEntries ||
        h.textSize > cache.size_)
        return std::nullopt;
    size_t at = sizeof magic + sizeof h;
    const size_t tableAt = at + h.varSize;
    const size_t textAt = tableAt + h.packageCount * 8;
    const size_t entriesAt = padded(textAt + h.textSize);
    // The size must match exactly, so a cut or extended file is refused. With var "/var", 2
    // packages, 15 bytes of text and 10 entries, the offsets are 92, 108 and 128 (padded from
    // 123), and the file has 248 bytes. This test comes first so that the var comparison stays
    // inside the mapping.
    if (entriesAt + h.entryCount * 12 != cache.size_ ||
        std::string_view(data + at, h.varSize) != var)
        return std::nullopt;
    size_t textUsed = 0;
    cache.packages_.reserve(h.packageCount);
    for (uint64_t i = 0; i < h.packageCount; ++i) {
        uint32_t lengths[2];
        std::memcpy(lengths, data + tableAt + i * 8, sizeof lengths);
        // textUsed never exceeds textSize, so the subtraction can't wrap, and the lengths are
        // added in 64 bits for the same reason.
        if (uint64_t{lengths[0]} + lengths[1] > h.textSize - textUsed) return std::nullopt;
        const char* name = data + textAt + textUsed;
        cache.packages_.push_back(PackageOrigin{std::string(name, lengths[0]),
                                                std::string(name + lengths[0], lengths[1])});
        textUsed += uint64_t{lengths[0]} + lengths[1];
    }
    if (textUsed != h.textSize) return std::nullopt;
    cache.hashes_ = reinterpret_cast<const uint64_t*>(data + entriesAt);
    cache.owners_ = reinterpret_cast<const uint32_t*>(data + entriesAt + h.entryCount * 8);
    cache.count_ = h.entryCount;
    // Checked once here because PackageIndex::owner uses the number found as an index into
    // packages() without a test.
    for (size_t i = 0; i < cache.count_; ++i)
        if (cache.owners_[i] >= h.packageCount) return std::nullopt;
    return cache;
}

// The hash and owner pointers lead into the mapping, not into the object, so they stay valid after
// the move. Clearing the source's map_ leaves a single owner to unmap it.
MappedPackageCache::MappedPackageCache(MappedPackageCache&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      packages_(std::move(other.packages_)),
      hashes_(std::exchange(other.hashes_, nullptr)),
      owners_(std::exchange(other.owners_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

MappedPackageCache& MappedPackageCache::operator=(MappedPackageCache&& other) noexcept {
    // Without this test, self-assignment would unmap the memory still in use.
    if (this != &other) {
        if (map_) ::munmap(map_, size_);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        packages_ = std::move(other.packages_);
        hashes_ = std::exchange(other.hashes_, nullptr);
        owners_ = std::exchange(other.owners_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

MappedPackageCache::~MappedPackageCache() {
    if (map_) ::munmap(map_, size_);
}

// A binary search that needs the hashes in ascending order, as readLists sorts them. The result is
// a position in packages(); an empty index finds nothing.
std::optional<uint32_t> MappedPackageCache::find(uint64_t hash) const {
    const uint64_t* end = hashes_ + count_;
    const uint64_t* at = std::lower_bound(hashes_, end, hash);
    if (at == end || *at != hash) return std::nullopt;
    return owners_[at - hashes_];
}

}  // namespace velko::platform::linux
