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
// first question; rpm is asked once per file. Safe for concurrent callers.
class PackageIndex {
public:
    // `var` is the root of /var; `commands` runs rpm where dpkg is absent.
    PackageIndex(std::string var, std::shared_ptr<Commands> commands);
    ~PackageIndex();
    PackageIndex(const PackageIndex&) = delete;
    PackageIndex& operator=(const PackageIndex&) = delete;

    // Starts reading the lists on another thread, so that the first question finds
    // them read or nearly so; without it the first question reads them.
    void prepare();
    std::optional<PackageOrigin> owner(const std::string& path);

private:
    void build();  // by whoever started it, before anyone reads what it fills
    std::optional<uint32_t> find(std::string_view path) const;

    std::string var_;
    std::shared_ptr<Commands> commands_;
    std::mutex lock_;
    bool started_ = false;
    std::future<void> pending_;  // the background read, until someone waits for it
    bool dpkg_ = false;
    std::string rpm_;  // the rpm program, where the machine is an rpm one
    std::vector<PackageOrigin> packages_;
    std::unordered_map<uint64_t, uint32_t> files_;  // hash of a path → index in packages_
    std::unordered_map<std::string, std::optional<PackageOrigin>> asked_;  // rpm's answers
};

}  // namespace velko::platform::linux
