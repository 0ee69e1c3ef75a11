#pragma once

namespace velko {

// An instant: seconds since 1970-01-01T00:00:00Z, with sub-second precision.
using Instant = double;

}  // namespace velko
