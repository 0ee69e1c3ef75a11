#pragma once
// The text of the device commands: volumes with the apps holding files open on them,
// and Bluetooth devices with their batteries.

#include <string>
#include <vector>

#include "velko/Bluetooth.hpp"
#include "velko/DevTools.hpp"

namespace velko::cli {

// Files listed per app before the rest is summed up.
inline constexpr size_t filesShownPerApp = 5;

// Each volume, its use and whether it can be ejected; else the apps with files open on
// it and the first `filesShownPerApp` files of each.
std::string volumesText(const std::vector<DiskFileUsage>& usage);

// "85%" for a single battery; "L 80%  R 75%  case 40%" for earbuds; "-" for none.
std::string batteryLevels(const BluetoothDevice& device);
// Name, kind, state, address ("-" when unknown) and batteries of each device.
std::string bluetoothTable(const std::vector<BluetoothDevice>& devices);

}  // namespace velko::cli
