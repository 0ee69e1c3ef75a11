// velko bluetooth: the Bluetooth devices the machine knows, with their battery levels.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "DevicesText.hpp"
#include "velko/Bluetooth.hpp"

namespace velko::cli {
namespace {

static Registrar bluetoothReg{
    1250, "bluetooth", "Show Bluetooth devices and their batteries", [](const Context& ctx) {
        showRows(ctx, BluetoothReader().read(), "No Bluetooth devices\n", bluetoothTable);
    }};

}  // namespace
}  // namespace velko::cli
