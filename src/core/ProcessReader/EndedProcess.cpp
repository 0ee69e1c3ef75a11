#include <charconv>
#include <functional>

#include "velko/Json.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

std::string EndedProcess::id() const {
    // The shortest fixed-point text that reads back to the same double.
    char digits[400];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ended, std::chars_format::fixed);
    std::string instant = ec == std::errc() ? std::string(digits, end) : std::to_string(ended);
    if (instant.find_first_of(".ni") == std::string::npos) instant += ".0";  // not for nan, inf
    return std::to_string(sample.pid) + "-" + instant;
}

double EndedProcess::ranFor() const { return ended - sample.startTime; }

VELKO_RECORD(EndedProcess, VELKO_KEY(sample), VELKO_INSTANT_KEY(ended))

}  // namespace velko

VELKO_RECORD_HASH(velko::EndedProcess)
