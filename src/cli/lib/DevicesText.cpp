/*
 * Formats disk volumes and Bluetooth devices for the terminal. `volumesText` writes one block of
 * lines per volume; `bluetoothTable` collects rows of cells, taking the battery cell from
 * `batteryLevels`, and leaves the layout to `table`.
 */
#include "DevicesText.hpp"

#include <sstream>

#include "TextOutput.hpp"
#include "velko/Format.hpp"

namespace velko::cli {
namespace {

// The value must be present, as it is read without a test; `batteryLevels` checks each one before
// calling.
std::string level(const std::optional<int64_t>& v) { return std::to_string(*v) + "%"; }

}  // namespace

std::string volumesText(const std::vector<DiskFileUsage>& usage) {
    std::ostringstream out;
    for (const auto& u : usage) {
        const auto& v = u.volume;
        out << v.name << " (" << v.path << ")  " << Fmt::bytes(v.used(), 1) << " of "
            << Fmt::bytes(v.total, 1) << " used";
        if (v.isRemovable) out << ", removable";
        out << '\n';
        // The block of a volume that can be ejected ends here, without a list of apps.
        if (u.canEject()) {
            out << "  Can be ejected: no open files\n";
            continue;
        }
        out << "  In use by " << u.apps.size() << (u.apps.size() == 1 ? " app" : " apps") << '\n';
        for (const auto& [app, files] : u.apps) {
            out << "  " << app << " (" << files.size() << (files.size() == 1 ? " file" : " files")
                << ")\n";
            // With 7 files and a limit of 5, five paths are printed and the line after them says
            // "… and 2 more"; exactly 5 files get no such line.
            for (size_t i = 0; i < files.size() && i < filesShownPerApp; ++i)
                out << "    " << files[i].path << '\n';
            if (files.size() > filesShownPerApp)
                out << "    … and " << files.size() - filesShownPerApp << " more\n";
        }
    }
    return out.str();
}

std::string batteryLevels(const BluetoothDevice& d) {
    if (!d.hasBattery()) return "-";
    std::vector<std::string> parts;
    if (d.main) parts.push_back(level(d.main));
    if (d.left) parts.push_back("L " + level(d.left));
    if (d.right) parts.push_back("R " + level(d.right));
    if (d.caseLevel) parts.push_back("case " + level(d.caseLevel));
    std::string out;
    // Two blanks go before each part but the first, so 80 on the left and 40 in the case give "L
    // 80%  case 40%".
    for (const auto& p : parts) out += (out.empty() ? "" : "  ") + p;
    return out;
}

std::string bluetoothTable(const std::vector<BluetoothDevice>& devices) {
    std::vector<std::vector<std::string>> rows{{"NAME", "KIND", "STATE", "ADDRESS", "BATTERY"}};
    for (const auto& d : devices)
        rows.push_back({d.name, d.kind, d.connected ? "connected" : "not connected",
                        d.address.empty() ? "-" : d.address, batteryLevels(d)});
    return table(rows, {false, false, false, false, false});
}

}  // namespace velko::cli
