#pragma once
// Small text helpers shared by the procfs/sysfs readers of the kernel, registry and
// power-source areas.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::platform::linux {

// The whole file, or "" when it cannot be read. procfs and sysfs files report a
// size of 0 or 4096, so the file is read until end of file.
std::string readFile(const std::string& path);

// `s` without leading and trailing blanks, tabs, line feeds and NULs.
std::string_view trim(std::string_view s);

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines(std::string_view text);

// Blank-separated words of one line.
std::vector<std::string_view> words(std::string_view line);

// The whole of `s` as a number; nothing for an empty, partial or out-of-range number.
template <typename T>
std::optional<T> number(std::string_view s) {
    s = trim(s);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Names of the entries of a directory (not "." or ".."), sorted; empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path);

}  // namespace velko::platform::linux
