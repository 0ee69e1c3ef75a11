#pragma once
// The allow-list: executable paths whose processes may talk to the helper.

#include <set>
#include <string>
#include <string_view>

namespace velko::helper::AllowList {

// One path per line, trimmed of surrounding spaces and tabs; blank lines are dropped
// and paths are compared byte for byte. Text that is not valid UTF-8 allows nobody.
std::set<std::string> parse(std::string_view text);

// `parse` of the file's contents; a missing or unreadable file allows nobody.
std::set<std::string> load(const std::string& file);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// The paths joined by ", ", as the start-up log line shows them.
std::string joined(const std::set<std::string>& paths);

}  // namespace velko::helper::AllowList
