/*
 * Builds the list of Bluetooth devices with their battery levels from whichever tool the machine
 * has. read() gets a report from system_profiler, or has bluezReport() shape bluetoothctl's text
 * into the same JSON layout, so that fromReport() serves both. mergeRegistry() then adds levels
 * from the device registry, and it runs only when a report was obtained. Entries that do not fit
 * the expected shape are skipped one by one, while a document of the wrong overall shape gives no
 * report.
 */
#include "velko/Bluetooth.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "FileText.hpp"
#include "SystemReaders/IOKitUtil.hpp"
#include "platform/System.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"
#include "velko/Shell.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {

using OJson = nlohmann::ordered_json;

VELKO_RECORD(BluetoothDevice, VELKO_KEY(name), VELKO_KEY(address), VELKO_KEY(kind),
             VELKO_KEY(connected), VELKO_OPTIONAL_KEY(main), VELKO_OPTIONAL_KEY(left),
             VELKO_OPTIONAL_KEY(right), VELKO_OPTIONAL_KEY(caseLevel))

namespace {

constexpr const char* kProfiler = "/usr/sbin/system_profiler";
constexpr double kProfilerTimeout = 20.0;
constexpr const char* kRegistryClass = "AppleDeviceManagementHIDEventService";

// bluetoothctl answers at once when the daemon is up; without one it waits forever
// ("Waiting to connect to bluetoothd..."), so every call is bounded and all of them
// together stay within the profiler's budget.
constexpr const char* kBluez = "bluetoothctl";
constexpr double kBluezCallTimeout = 5.0;
constexpr double kBluezBudget = 20.0;

// Returns a view into the same text, so the caller's buffer must outlive it. A line of blanks
// becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Terminal colour sequences (ESC [ … final byte) that bluetoothctl may print.
std::string withoutEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An ESC without "[" after it is kept as ordinary text.
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            // The "[" must be stepped over first, since 0x5b itself lies in the range of final
            // bytes. The loop's own ++i then drops the final byte: ESC "[0;94mDevice" becomes
            // "Device". A sequence that never ends swallows the rest of the text.
            i += 2;
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

using toolbox::lines;

// Accepts a number only when it fills the whole text: "85" gives 85, while "85 %", an empty text
// or a value too large for T gives nothing. from_chars takes neither a leading "+" nor a "0x"
// prefix, so callers strip those first.
template <typename T>
std::optional<T> integer(std::string_view s, int base = 10) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// An empty array passes, so a caller that needs a first element must check for that itself.
bool isArrayOfObjects(const OJson& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_object()) return false;
    return true;
}

std::optional<std::string> textAt(const OJson& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> levelAt(const OJson& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return BluetoothReader::percent(*it);
}

BluetoothDevice deviceFrom(const std::string& name, const OJson& props, bool connected) {
    BluetoothDevice d;
    d.name = name;
    d.address = textAt(props, "device_address").value_or("");
    d.kind = textAt(props, "device_minorType").value_or("Device");
    d.connected = connected;
    d.main = levelAt(props, "device_batteryLevelMain");
    // The plain level stands in only when the main one is absent or unreadable; a main level of 0
    // is kept, because the test is for presence.
    if (!d.main) d.main = levelAt(props, "device_batteryLevel");
    d.left = levelAt(props, "device_batteryLevelLeft");
    d.right = levelAt(props, "device_batteryLevelRight");
    d.caseLevel = levelAt(props, "device_batteryLevelCase");
    return d;
}

// The report the machine gives: the profiler's where it exists, else one built from
// BlueZ. Nothing when neither gives one.
std::optional<std::vector<BluetoothDevice>> machineReport() {
    if (Shell::which(kProfiler)) {
        auto out = Shell::run(kProfiler, {"SPBluetoothDataType", "-json"}, kProfilerTimeout);
        // A profiler that exists but fails ends the attempt; BlueZ is not tried after it.
        if (!out) return std::nullopt;
        return BluetoothReader::parseReport(*out);
    }
    if (!Shell::which(kBluez)) return std::nullopt;
    auto& clock = *platform::system().clock;
    // Taken before the listing, so the time spent on "devices" counts against the shared budget
    // too.
    const double start = clock.monotonic();
    auto listed = Shell::run(kBluez, {"devices"}, kBluezCallTimeout);
    if (!listed) return std::nullopt;
    std::vector<std::string> infos;
    for (const auto& address : BluetoothReader::bluezAddresses(*listed)) {
        const double left = kBluezBudget - (clock.monotonic() - start);
        // Running out of time keeps the devices read so far instead of dropping the report.
        if (left <= 0) break;
        // The last calls get only what remains: with 17 of the 20 used up, this one may take 3,
        // not 5. A device whose call fails is left out and the loop goes on.
        auto info = Shell::run(kBluez, {"info", address}, std::min(kBluezCallTimeout, left));
        if (info) infos.push_back(std::move(*info));
    }
    return BluetoothReader::fromReport(BluetoothReader::bluezReport(infos));
}

}  // namespace

// Turns a text such as "85%" into 85. Other JSON types give nothing, even a plain number, so
// whoever writes a report for this parser must write levels as text.
std::optional<int64_t> BluetoothReader::percent(const OJson& value) {
    if (!value.is_string()) return std::nullopt;
    std::string digits;
    for (char c : value.get_ref<const std::string&>())
        if (c != '%') digits += c;
    std::string_view s = digits;
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // With the plus gone, "+-5" would otherwise be read as -5, so a second sign is refused
        // here.
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    return integer<int64_t>(s);
}

std::optional<std::vector<BluetoothDevice>> BluetoothReader::parseReport(std::string_view text) {
    // The last argument turns exceptions off; malformed text comes back as a discarded value,
    // tested on the next line.
    OJson doc = OJson::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return fromReport(doc);
}

// Nothing means the document is not a report at all; an empty list means a valid report without
// devices. read() depends on the difference, since it consults the registry only in the second
// case.
std::optional<std::vector<BluetoothDevice>> BluetoothReader::fromReport(const OJson& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto top = doc.find("SPBluetoothDataType");
    if (top == doc.end() || !isArrayOfObjects(*top) || top->empty()) return std::nullopt;
    const OJson& report = top->front();

    std::vector<BluetoothDevice> devices;
    // Connected devices come first in the result, and the section a device stands in decides its
    // connected flag. A missing or misshapen section does not affect the other.
    for (auto [key, connected] :
         {std::pair{"device_connected", true}, std::pair{"device_not_connected", false}}) {
        auto section = report.find(key);
        if (section == report.end() || !isArrayOfObjects(*section)) continue;
        // Each object in a section maps device names to their properties, so the key is the name
        // and one object may hold several devices. The ordered JSON type keeps them in document
        // order.
        for (const auto& group : *section)
            for (auto it = group.begin(); it != group.end(); ++it)
                if (it.value().is_object())
                    devices.push_back(deviceFrom(it.key(), it.value(), connected));
    }
    return devices;
}

// Matches by exact name, since the entries read here supply no address. Devices appended for one
// service can be matched by the next, so two services with the same new product name give one
// device with the first level.
void BluetoothReader::mergeRegistry(std::vector<BluetoothDevice>& devices,
                                    const std::vector<nlohmann::json>& services) {
    for (const auto& service : services) {
        auto props = IOKitUtil::properties(service);
        if (!props) continue;
        auto product = props->find("Product");
        auto battery = props->find("BatteryPercent");
        if (product == props->end() || !product->is_string()) continue;
        if (battery == props->end() || !battery->is_number_integer()) continue;
        // Reading an unsigned value above INT64_MAX as int64_t would turn it negative, so such an
        // entry is skipped.
        if (battery->is_number_unsigned() && battery->get<uint64_t>() > uint64_t(INT64_MAX))
            continue;
        const auto name = product->get<std::string>();
        const auto level = battery->get<int64_t>();

        auto known = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& d) { return d.name == name; });
        if (known != devices.end()) {
            // Being in the registry counts as connected, even if the report said otherwise. A main
            // level from the report wins over the registry's.
            known->connected = true;
            if (!known->main) known->main = level;
        } else {
            devices.push_back(
                {name, "", "Accessory", true, level, std::nullopt, std::nullopt, std::nullopt});
        }
    }
}

std::vector<BluetoothDevice> BluetoothReader::read() const {
    auto devices = machineReport();
    // A failed report gives an empty list, the same as a machine with no devices, so callers
    // cannot tell the two apart.
    if (!devices) return {};
    mergeRegistry(*devices, IOKitUtil::services(kRegistryClass));
    return std::move(*devices);
}

// ---- BlueZ ----

bool BluetoothReader::isAddress(std::string_view text) {
    // Six pairs of hex digits and five colons make 17 characters; the colons fall at indexes 2, 5,
    // 8, 11 and 14, where i % 3 is 2.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> BluetoothReader::bluezAddresses(std::string_view devicesOutput) {
    std::vector<std::string> out;
    const std::string clean = withoutEscapes(devicesOutput);
    for (auto line : lines(clean)) {
        line = trim(line);
        // "Device AA:BB:CC:DD:EE:FF Name"
        if (line.substr(0, 7) != "Device ") continue;
        // The prefix takes indexes 0 to 6 and the address 7 to 23, so index 24 must be a space or
        // past the end. This refuses a longer run of characters that merely begins like an
        // address.
        auto address = line.substr(7, 17);
        if (!isAddress(address) || (line.size() > 24 && line[24] != ' ')) continue;
        // A repeated address would cost another "info" call from the budget and list the device
        // twice. The comparison is by exact text, so letter case counts.
        if (std::find(out.begin(), out.end(), address) == out.end()) out.emplace_back(address);
    }
    return out;
}

// The icon decides first and the class number is used only when the icon is empty or not in the
// table. Nothing is returned when neither helps; the report then has no kind and deviceFrom()
// falls back to "Device".
std::optional<std::string> BluetoothReader::bluezKind(std::string_view icon,
                                                      std::optional<uint32_t> deviceClass) {
    static const std::pair<std::string_view, const char*> icons[] = {
        {"input-mouse", "Mouse"},
        {"input-keyboard", "Keyboard"},
        {"input-tablet", "Tablet"},
        {"input-gaming", "Gamepad"},
        {"audio-headset", "Headset"},
        {"audio-headphones", "Headphones"},
        {"audio-card", "Speaker"},
        {"phone", "Phone"},
        {"computer", "Computer"},
        {"camera-video", "Camera"},
        {"camera-photo", "Camera"},
        {"printer", "Printer"},
        {"video-display", "Display"},
        {"scanner", "Scanner"},
        {"multimedia-player", "Media Player"},
        {"network-wireless", "Network"},
        {"modem", "Modem"},
    };
    for (const auto& [name, kind] : icons)
        if (icon == name) return std::string(kind);
    if (!deviceClass) return std::nullopt;

    // Class of device: major class in bits 8–12, minor class in bits 2–7.
    const uint32_t major = (*deviceClass >> 8) & 0x1f;
    // For 0x240404 the major class is 0x2404 & 0x1f = 4 and the minor is 1, which gives "Headset".
    const uint32_t minor = (*deviceClass >> 2) & 0x3f;
    switch (major) {
        case 1:
            return "Computer";
        case 2:
            return "Phone";
        case 3:
            return "Network";
        case 4:
            if (minor == 1 || minor == 2) return "Headset";
            if (minor == 6) return "Headphones";
            if (minor == 5) return "Speaker";
            return "Audio";
        case 5:
            // The top two bits of the minor class tell keyboards and pointing devices apart. For
            // 0x2540 the minor is 16, and 16 >> 4 = 1 gives "Keyboard"; with both bits set the
            // device does both jobs and is also called a keyboard.
            switch (minor >> 4) {
                case 1:
                    return "Keyboard";
                case 2:
                    return "Mouse";
                case 3:
                    return "Keyboard";
                default:
                    break;
            }
            // Reached only when the top two bits are zero, so a keyboard or mouse never gets a
            // name from the low four bits. For 0x2508 the minor is 2, a "Gamepad".
            if ((minor & 0xf) == 1 || (minor & 0xf) == 2) return "Gamepad";
            if ((minor & 0xf) == 5) return "Tablet";
            return "Peripheral";
        case 6:
            return "Imaging";
        case 7:
            return "Wearable";
        case 8:
            return "Toy";
        default:
            return std::nullopt;
    }
}

// Takes one "info" output per device and writes the layout fromReport() reads, so the key names
// here and there must stay the same. With no usable outputs the document is still a valid report
// with two empty sections.
OJson BluetoothReader::bluezReport(const std::vector<std::string>& infoOutputs) {
    OJson connected = OJson::array();
    OJson notConnected = OJson::array();
    for (const auto& output : infoOutputs) {
        const std::string clean = withoutEscapes(output);
        std::string address, name, alias, icon;
        std::optional<uint32_t> deviceClass;
        std::optional<int64_t> battery;
        bool isConnected = false, isPaired = false;
        for (auto raw : lines(clean)) {
            auto line = trim(raw);
            if (line.substr(0, 7) == "Device ") {
                // "Device AA:BB:CC:DD:EE:FF (public)"
                auto candidate = line.substr(7, 17);
                // The first valid address stands; later "Device" lines are skipped whatever they
                // hold.
                if (address.empty() && isAddress(candidate)) address = candidate;
                continue;
            }
            // Splits at the first colon followed by a space, so "Name: Desk: left" keeps "Desk:
            // left" as its value. A key with no value has lost its trailing space to trim() and is
            // skipped.
            auto colon = line.find(": ");
            if (colon == std::string_view::npos) continue;
            auto key = line.substr(0, colon);
            auto value = trim(line.substr(colon + 2));
            if (key == "Name")
                name = value;
            else if (key == "Alias")
                alias = value;
            else if (key == "Icon")
                icon = value;
            else if (key == "Connected")
                isConnected = value == "yes";
            else if (key == "Paired" || key == "Bonded" || key == "Trusted")
                isPaired = isPaired || value == "yes";
            else if (key == "Class" && value.substr(0, 2) == "0x")
                deviceClass = integer<uint32_t>(value.substr(2), 16);
            else if (key == "Battery Percentage") {
                // "0x55 (85)", or a bare number
                auto open = value.find('(');
                // In "0x55 (85)" the brackets are at 5 and 8, so the two characters from 6 are
                // read as decimal 85. Without brackets, "0x55" is read as hex, giving the same 85.
                auto close = value.rfind(')');
                if (open != std::string_view::npos && close != std::string_view::npos &&
                    close > open)
                    battery = integer<int64_t>(value.substr(open + 1, close - open - 1));
                else if (value.substr(0, 2) == "0x")
                    battery = integer<int64_t>(value.substr(2), 16);
                else
                    battery = integer<int64_t>(value);
            }
        }
        // Devices that are neither connected nor paired, bonded or trusted are left out, as is an
        // output without a valid address.
        if (address.empty() || !(isConnected || isPaired)) continue;

        OJson props = OJson::object();
        props["device_address"] = address;
        if (auto kind = bluezKind(icon, deviceClass)) props["device_minorType"] = *kind;
        // Written as text with "%" because percent() accepts only strings; 85 becomes "85%" and is
        // read back as 85.
        if (battery) props["device_batteryLevelMain"] = std::to_string(*battery) + "%";
        // The name is preferred, then the alias, then the address, which is known to be set here,
        // so the label is not empty.
        const std::string& label = !name.empty() ? name : !alias.empty() ? alias : address;
        OJson entry = OJson::object();
        // Each device gets an object of its own, so two devices with the same name do not
        // overwrite each other.
        entry[label] = std::move(props);
        (isConnected ? connected : notConnected).push_back(std::move(entry));
    }
    OJson report = OJson::object();
    report["device_connected"] = std::move(connected);
    report["device_not_connected"] = std::move(notConnected);
    OJson doc = OJson::object();
    // The report is wrapped in an array because fromReport() expects a list there and reads its
    // first element.
    doc["SPBluetoothDataType"] = OJson::array({std::move(report)});
    return doc;
}

}  // namespace velko

VELKO_RECORD_HASH(velko::BluetoothDevice)
