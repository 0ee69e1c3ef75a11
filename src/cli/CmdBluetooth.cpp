// velko bluetooth: the Bluetooth devices the machine knows, with their battery levels.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "DevicesText.hpp"
#include "velko/Bluetooth.hpp"

namespace velko::cli {
namespace {

static Registrar reg{1250, [](CLI::App& root, Context& ctx) {
                         auto* sub = root.add_subcommand(
                             "bluetooth", "Show Bluetooth devices and their batteries");
                         sub->callback([&ctx] {
                             const auto devices = BluetoothReader().read();
                             if (ctx.json) {
                                 printJson(nlohmann::json(devices));
                                 return;
                             }
                             if (devices.empty()) {
                                 std::cout << "No Bluetooth devices\n";
                                 return;
                             }
                             std::cout << bluetoothTable(devices);
                         });
                     }};

}  // namespace
}  // namespace velko::cli
