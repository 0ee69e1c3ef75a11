#include "velko/Instant.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>

namespace velko {

std::string isoUTC(Instant instant) {
    // Years 0000 to 9999 only: beyond them the text is no longer ISO 8601's basic form,
    // and a double that does not fit in time_t must not be converted at all.
    constexpr double earliest = -62167219200.0, latest = 253402300799.0;
    if (!std::isfinite(instant) || instant < earliest || instant > latest + 1.0) return "";
    auto secs = static_cast<time_t>(static_cast<int64_t>(std::floor(instant)));
    std::tm tm{};
    if (!gmtime_r(&secs, &tm)) return "";
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

}  // namespace velko
