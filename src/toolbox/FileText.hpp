#pragma once
// The file and text toolbox of the readers of procfs, sysfs and the other small text
// files the kernel and the OS keep: read a file, read a number, trim, split into lines
// and words, list a folder. Shared by the platform backend, the hardware layer and the
// helper.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velko::toolbox {

inline constexpr size_t noLimit = std::numeric_limits<size_t>::max();

// The file's bytes up to `limit`; nothing when it cannot be opened or a read fails.
// procfs and sysfs files report a size of 0 or 4096, so the file is read until end of
// file (or `limit`) rather than by its size.
std::optional<std::string> readFile(const std::string& path, size_t limit = noLimit);

// A file the kernel formats whole at each read from its start (procfs's per-process
// records: stat, status, cgroup, …): its first `limit` bytes, as `readFile` gives them,
// without the read that would only find the end (a short read is the whole text).
std::optional<std::string> readProcRecord(const std::string& path, size_t limit);

// A regular file of at most `limit` bytes, opened without blocking on a pipe someone put
// in its place and, with `noFollow`, without following a final symbolic link; nothing
// for anything else (a folder, a device, a larger file) or when a read fails.
std::optional<std::string> readRegularFile(const std::string& path, size_t limit,
                                           bool noFollow = false);

// `s` without leading and trailing blanks, tabs, carriage returns, line feeds and NULs.
std::string_view trim(std::string_view s);

// `s` with the ASCII capitals A to Z in lower case; other bytes (UTF-8 included) kept.
std::string lowercase(std::string_view s);

// The lines of `text`, without their line feeds; a final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string_view> lines(std::string_view text);

// The blank- or tab-separated words of one line.
std::vector<std::string_view> words(std::string_view line);

// The whole of `s` (trimmed) as a number in `base` (integers only); nothing for an
// empty, partial or out-of-range number.
template <typename T>
std::optional<T> number(std::string_view s, int base = 10) {
    s = trim(s);
    T v{};
    std::from_chars_result r;
    if constexpr (std::is_integral_v<T>)
        r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    else
        r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// A file holding one number (a sysfs attribute); nothing when it cannot be read or
// does not hold exactly one number.
template <typename T>
std::optional<T> readNumber(const std::string& path, size_t limit = 4096) {
    const auto text = readFile(path, limit);
    if (!text) return std::nullopt;
    return number<T>(*text);
}

// Names of the entries of a folder (not "." or ".."), sorted; empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path);

// `folder` and its missing parents, private to the effective user (mode 0700), for the
// user's own cache files. An existing folder is taken only when the effective user owns
// it (the last one itself, not a link to another place), and a missing one is made only
// inside a folder the effective user owns: root run with another user's home leaves no
// folder of root's there and writes into none of that user's. False when it cannot be
// had on those terms.
bool makeOwnFolders(const std::string& folder);

}  // namespace velko::toolbox
