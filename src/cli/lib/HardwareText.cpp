/*
 * Formats charging settings and fan readings as text. `chargeReport` writes the full list,
 * `chargeSummary` a single phrase without a line end, and `fanLines` one line per fan. They read
 * what is passed in and change nothing.
 */
#include "HardwareText.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace velko::cli {
namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }
const char* yesNo(bool yes) { return yes ? "yes" : "no"; }

std::string rpm(double v) {
    char buf[32];
    // Halves are rounded away from zero first: 1200.5 gives 1201, where %.0f alone would normally
    // go to the even 1200.
    std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
    return buf;
}

}  // namespace

// %g keeps up to six significant digits and drops trailing zeros: 40.0 gives "40" and 37.5 stays
// "37.5".
std::string shortNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string chargeReport(const ChargeConfig& config, const ChargeState& state) {
    std::ostringstream out;
    // Labels are filled by hand to 17 characters, so a new one must be too for the values to line
    // up.
    out << "Status           " << (state.status.empty() ? "-" : state.status) << '\n'
        << "Limiting         " << onOff(config.enabled) << '\n'
        << "Limit            " << config.limit << "%\n"
        << "Sailing          " << config.sailing << " points\n"
        << "Heat protection  " << onOff(config.heatProtection) << " at "
        << shortNumber(config.heatCelsius) << " °C\n"
        << "Discharge        " << onOff(config.discharge) << '\n'
        << "Top up           " << onOff(config.topUp) << '\n'
        << "MagSafe light    " << onOff(config.magsafeLight) << '\n'
        << "Supported        " << yesNo(state.supported) << '\n'
        << "Can discharge    " << yesNo(state.canDischarge) << '\n'
        << "Charging paused  " << yesNo(state.chargingPaused) << '\n'
        << "Adapter off      " << yesNo(state.adapterOff) << '\n';
    return out.str();
}

std::string chargeSummary(const ChargeConfig& config, const ChargeState& state) {
    // Support is tested first, so a limit switched on in the settings is not reported where it
    // can't work.
    if (!state.supported) return "charge limit: not supported here";
    std::string text =
        config.enabled ? "charge limit " + std::to_string(config.limit) + "%" : "charge limit off";
    if (!state.status.empty()) text += ", " + state.status;
    return text;
}

std::string fanLines(const std::vector<FanReading>& fans) {
    std::ostringstream out;
    // Tabs part the six fields of a line; no fans give an empty text.
    for (const auto& f : fans)
        out << f.name << '\t' << rpm(f.rpm) << " rpm\tmin " << rpm(f.minRPM) << "\tmax "
            << rpm(f.maxRPM) << "\ttarget " << rpm(f.targetRPM) << '\t'
            << (f.manual ? "manual" : "automatic") << '\n';
    return out.str();
}

}  // namespace velko::cli
