#include <charconv>
#include <functional>

#include "velko/Json.hpp"
#include "velko/Hash.hpp"
#include "velko/ProcessReader.hpp"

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

void to_json(nlohmann::json& j, const EndedProcess& v) { j = nlohmann::json{{"sample", v.sample}, {"ended", json::instant(v.ended)}}; }

void from_json(const nlohmann::json& j, EndedProcess& v) {
    EndedProcess out;
    json::required(j, "sample", out.sample);
    json::required(j, "ended", out.ended);
    v = std::move(out);
}

}  // namespace velko

size_t std::hash<velko::EndedProcess>::operator()(const velko::EndedProcess& v) const noexcept {
    size_t h = std::hash<velko::ProcessSample>{}(v.sample);
    return velko::hashMix(h, std::hash<double>{}(v.ended));
}
