// velko bluetooth: the Bluetooth devices the machine knows, with their battery levels.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Bluetooth.hpp"

namespace velko::cli {
namespace {

std::string level(const std::optional<int64_t>& v) { return std::to_string(*v) + "%"; }

// "85%" for a single battery; "L 80%  R 75%  case 40%" for earbuds; "-" for none.
std::string batteries(const BluetoothDevice& d) {
    if (!d.hasBattery()) return "-";
    std::vector<std::string> parts;
    if (d.main) parts.push_back(level(d.main));
    if (d.left) parts.push_back("L " + level(d.left));
    if (d.right) parts.push_back("R " + level(d.right));
    if (d.caseLevel) parts.push_back("case " + level(d.caseLevel));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "  ") + p;
    return out;
}

static Registrar reg{1250, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("bluetooth", "Show Bluetooth devices and their batteries");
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
        std::vector<std::vector<std::string>> rows{{"NAME", "KIND", "STATE", "ADDRESS", "BATTERY"}};
        for (const auto& d : devices)
            rows.push_back({d.name, d.kind, d.connected ? "connected" : "not connected",
                            d.address.empty() ? "-" : d.address, batteries(d)});
        std::cout << table(rows, {false, false, false, false, false});
    });
}};

}  // namespace
}  // namespace velko::cli
