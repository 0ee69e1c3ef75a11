#pragma once
// Small reads of sysfs attribute files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvelko {

// The file's text without trailing white space; nullopt when unreadable.
std::optional<std::string> readAttribute(const std::string& path);
// The file as a decimal integer; nullopt when unreadable or not a number.
std::optional<long long> readIntegerAttribute(const std::string& path);
std::optional<std::uint64_t> readCounterAttribute(const std::string& path);

// Entries of `folder` named `prefix` followed by a decimal number, in numeric
// order, with that number; empty when the folder cannot be read.
struct NumberedEntry {
    unsigned long number;
    std::string name;
};
std::vector<NumberedEntry> numberedEntries(const std::string& folder, std::string_view prefix,
                                           std::string_view suffix = {});

}  // namespace cvelko
