// velko sensors: the temperature sensors and fans, as the sensor report or as the SensorStats.

#include <iostream>
#include <string>

#include "Command.hpp"
#include "HardwareText.hpp"
#include "velko/Models.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::cli {
namespace {

static Registrar sensorsReg{400, [](CLI::App& root, Context& ctx) {
                                auto* sub =
                                    root.add_subcommand("sensors", "Show temperatures and fans");
                                sub->callback([&ctx] {
                                    SensorReader reader;
                                    if (ctx.json) {
                                        printJson(nlohmann::json(reader.read()));
                                        return;
                                    }
                                    std::cout << reader.report() << '\n';
                                    // The report counts the fans; their speeds follow.
                                    std::cout << fanLines(reader.read().fans);
                                });
                            }};

}  // namespace
}  // namespace velko::cli
