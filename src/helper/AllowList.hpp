#pragma once
// The allow-list: executable paths whose processes may talk to the helper.

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace velko::helper::AllowList {

// Receives "allow-list line N ignored: why" for each line that cannot be a path.
using Warn = std::function<void(const std::string&)>;

// One path per line, trimmed of surrounding spaces and tabs; blank lines are dropped
// and paths are compared byte for byte. A line holding a carriage return or text
// that is not valid UTF-8 is ignored, and said so through `warn`; the other lines
// still count.
std::set<std::string> parse(std::string_view text, const Warn& warn = {});

// `parse` of the file's contents; a missing or unreadable file allows nobody.
std::set<std::string> load(const std::string& file, const Warn& warn = {});

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// The paths joined by ", ", as the start-up log line shows them.
std::string joined(const std::set<std::string>& paths);

}  // namespace velko::helper::AllowList
