// velko sensors: the temperature sensors and fans, as the sensor report or as the SensorStats.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "Command.hpp"
#include "velko/Models.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::cli {
namespace {

std::string rpm(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
    return buf;
}

static Registrar reg{400, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("sensors", "Show temperatures and fans");
    sub->callback([&ctx] {
        SensorReader reader;
        if (ctx.json) {
            printJson(nlohmann::json(reader.read()));
            return;
        }
        std::cout << reader.report() << '\n';
        // The report counts the fans; their speeds follow, one line each.
        for (const auto& f : reader.read().fans) {
            std::cout << f.name << '\t' << rpm(f.rpm) << " rpm\tmin " << rpm(f.minRPM) << "\tmax " << rpm(f.maxRPM)
                      << "\ttarget " << rpm(f.targetRPM) << '\t' << (f.manual ? "manual" : "automatic") << '\n';
        }
    });
}};

}  // namespace
}  // namespace velko::cli
