#pragma once
// Which distribution package owns a file: dpkg's file lists read once into an index,
// or rpm's database asked per file. Parsers public for tests.

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Apps.hpp"
#include "platform/Commands.hpp"
#include "platform/linux/LinuxPackagesCache.hpp"

namespace velko::platform::linux {

// Package → version of the installed packages in a dpkg status file.
std::map<std::string, std::string> parseDpkgStatus(std::string_view status);

// The package of a dpkg file list's name ("bash.list" → "bash", "libc6:amd64.list" →
// "libc6"); nothing for other files.
std::optional<std::string> dpkgListPackage(std::string_view fileName);

// The first line of `rpm -qf --queryformat '%{NAME}\t%{VERSION}-%{RELEASE}\n'`;
// nothing when rpm says the file is not owned or the line is malformed.
std::optional<PackageOrigin> parseRpmAnswer(std::string_view output);

// The owners of the files the distribution installed. dpkg's lists are read on the
// first question, or their index from `cachePath` when dpkg has changed nothing since it
// was written there (and written there when read); rpm is asked once per file. Safe for
// concurrent callers.
class PackageIndex {
public:
    // `var` is the root of /var; `commands` runs rpm where dpkg is absent; no cache
    // where `cachePath` is "".
    PackageIndex(std::string var, std::shared_ptr<Commands> commands, std::string cachePath = "");
    ~PackageIndex();
    PackageIndex(const PackageIndex&) = delete;
    PackageIndex& operator=(const PackageIndex&) = delete;

    // Starts reading the lists on another thread, so that the first question finds
    // them read or nearly so; without it the first question reads them.
    void prepare();
    std::optional<PackageOrigin> owner(const std::string& path);

private:
    void build();  // by whoever started it, before anyone reads what it fills
    void readLists(const std::string& info);
    std::optional<uint32_t> find(std::string_view path) const;
    std::optional<uint32_t> findExact(std::string_view path) const;

    std::string var_;
    std::shared_ptr<Commands> commands_;
    std::string cachePath_;
    std::mutex lock_;
    bool started_ = false;
    std::future<void> pending_;  // the background read, until someone waits for it
    bool dpkg_ = false;
    std::string rpm_;                          // the rpm program, where the machine is an rpm one
    PackageTable table_;                       // read from the lists, or
    std::optional<MappedPackageCache> cache_;  // from the cache file
    std::unordered_map<std::string, std::optional<PackageOrigin>> asked_;  // rpm's answers
};

}  // namespace velko::platform::linux
