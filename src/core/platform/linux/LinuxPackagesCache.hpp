#pragma once
// The dpkg index kept between runs: one file per user and machine root, read by
// mapping it (a lookup touches a few pages of it), valid while dpkg's info folder and
// status file are the ones it was built from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Apps.hpp"

namespace velko::platform::linux {

// A path's key in the index: FNV-1a, the same in every build of the program.
uint64_t packagePathHash(std::string_view path);

// What identifies one state of dpkg's database: the info folder changes whenever a list
// is added, replaced or removed, the status file on every dpkg run.
struct DpkgStamp {
    uint64_t infoDevice = 0, infoInode = 0, infoModified = 0;
    uint64_t statusInode = 0, statusSize = 0, statusModified = 0;
    bool operator==(const DpkgStamp&) const = default;
};
std::optional<DpkgStamp> dpkgStamp(const std::string& var);

// Whether the stamp is old enough to be kept: a change within the file system's clock
// tick of the one it shows would leave the same times, so a stamp of the last two
// seconds is not written down.
bool settled(const DpkgStamp& stamp);

// Packages and their files, `hashes` ascending with `owners[i]` the package of `hashes[i]`.
struct PackageTable {
    std::vector<PackageOrigin> packages;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> owners;
};

// The cache file for the index of `var` ("" when the user has no cache folder):
// $XDG_CACHE_HOME/velko, else ~/.cache/velko, named after the machine root.
std::string packageCachePath(const std::string& var);

// Written to a temporary file beside `path` and renamed over it; false when it could
// not be (the index is then read from the lists again next time).
bool writePackageCache(const std::string& path, const std::string& var, const DpkgStamp& stamp,
                       const PackageTable& table);

// A cache file mapped read-only: only the user's own regular file, of this format,
// for this root and this state of dpkg; anything else (damaged, truncated, stale) is
// not opened.
class MappedPackageCache {
public:
    static std::optional<MappedPackageCache> open(const std::string& path, const std::string& var,
                                                  const DpkgStamp& stamp);
    MappedPackageCache(MappedPackageCache&& other) noexcept;
    MappedPackageCache& operator=(MappedPackageCache&& other) noexcept;
    MappedPackageCache(const MappedPackageCache&) = delete;
    MappedPackageCache& operator=(const MappedPackageCache&) = delete;
    ~MappedPackageCache();

    const std::vector<PackageOrigin>& packages() const { return packages_; }
    std::optional<uint32_t> find(uint64_t hash) const;

private:
    MappedPackageCache() = default;
    void* map_ = nullptr;
    size_t size_ = 0;
    std::vector<PackageOrigin> packages_;
    const uint64_t* hashes_ = nullptr;
    const uint32_t* owners_ = nullptr;
    size_t count_ = 0;
};

}  // namespace velko::platform::linux
