#pragma once

#include <string>

namespace velko {

// An instant: seconds since 1970-01-01T00:00:00Z, with sub-second precision.
using Instant = double;

// An instant as ISO 8601 text in UTC without fractional seconds: 2025-01-31T14:05:00Z.
// The empty text for an instant no calendar date can hold (NaN, infinite, far out of range).
std::string isoUTC(Instant instant);

}  // namespace velko
