// A request line as the helper receives it: the bounded parse, then the whole command
// table, with the fan and charge duties on an in-memory SMC.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ChargeControl.hpp"
#include "Dispatcher.hpp"
#include "FanControl.hpp"
#include "velko/Json.hpp"

namespace {

using namespace velko;

// A two-fan machine with the charge keys, whose writes are kept and never wait.
class MemorySmc final : public helper::Smc {
public:
    MemorySmc() {
        put("FNum", "ui8 ", {2});
        put("Ftst", "ui8 ", {0});
        for (const char* f : {"F0", "F1"}) {
            put(std::string(f) + "Md", "ui8 ", {0});
            put(std::string(f) + "Mn", "fpe2", {0x12, 0xC0});
            put(std::string(f) + "Mx", "fpe2", {0x5A, 0xA0});
            put(std::string(f) + "Tg", "flt ", {0, 0, 0, 0});
        }
        put("CHTE", "ui32", {0, 0, 0, 0});
        put("CHIE", "hex_", {0});
        put("ACLC", "ui8 ", {0});
    }
    std::optional<SMCValue> read(const std::string& key) override {
        const auto it = keys_.find(key);
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }
    int32_t write(const std::string& key, const std::vector<uint8_t>& bytes) override {
        const auto it = keys_.find(key);
        if (it == keys_.end() || bytes.size() > sizeof(it->second.bytes)) return 1;
        std::copy(bytes.begin(), bytes.end(), it->second.bytes);
        return 0;
    }
    void sleep(double) override {}

private:
    void put(const std::string& key, const char* type, std::vector<uint8_t> bytes) {
        SMCValue value{};
        std::snprintf(value.key, sizeof(value.key), "%s", key.c_str());
        std::memcpy(value.type, type, 4);
        value.size = static_cast<uint32_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), value.bytes);
        keys_[key] = value;
    }
    std::map<std::string, SMCValue> keys_;
};

const helper::Dispatcher& dispatcher() {
    static const helper::Dispatcher instance = [] {
        const auto smc = std::make_shared<MemorySmc>();
        helper::Duties duties;
        duties.fans = std::make_shared<helper::FanControl>(smc, [](std::string_view) {});
        // A folder that is not there: saves fail, as the helper allows, and nothing is
        // written to disk.
        const std::string file = "/nonexistent/velko-fuzz/charge.json";
        duties.charge = std::make_shared<helper::ChargeControl>(file, smc, [] {
            BatteryStats battery;
            battery.present = true;
            battery.isPluggedIn = true;
            battery.percent = 85;
            return battery;
        });
        return helper::Dispatcher(duties);
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The server takes the bytes before the first line feed.
    if (const size_t feed = text.find('\n'); feed != std::string_view::npos)
        text = text.substr(0, feed);
    const auto request = json::parseBounded(text);
    if (!request || !request->is_object()) return 0;
    for (const auto clearance : {helper::Clearance::listed, helper::Clearance::machine}) {
        const auto reply = dispatcher().handle(*request, clearance);
        if (!reply.is_object() || !reply.contains("ok")) std::abort();
        (void)reply.dump();
    }
    return 0;
}
