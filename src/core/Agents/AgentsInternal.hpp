#pragma once
// Helpers shared by the files of the agents unit; not part of the public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velko/Instant.hpp"

namespace velko::agents {

// The user's home folder when `home` is "", else `home`.
std::string homeOr(const std::string& home);

// The last component of a path ("" for ""; trailing slashes ignored).
std::string lastPathComponent(std::string_view path);

// The start of the local calendar day holding `now`, with its date.
struct LocalDay {
    Instant start = 0;
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    std::string key;  // "YYYY-MM-DD"
};
LocalDay localDay(Instant now);

// An internet date-time ("2025-03-07T09:15:02.123Z", "…+02:00"). With
// `fraction` the seconds must carry a fractional part; without, they must not.
std::optional<Instant> parseInternetDate(std::string_view text, bool fraction);

// First letter of each space-separated word upper case, the rest lower case.
std::string capitalized(std::string_view text);

// How many transcripts have been opened for reading in this process (for tests
// that check an unchanged transcript is not read again).
uint64_t transcriptOpenCount();

}  // namespace velko::agents
