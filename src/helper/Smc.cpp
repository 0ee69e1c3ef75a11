#include "Smc.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace velko::helper {

std::optional<double> Smc::number(const std::string& key) {
    const auto value = read(key);
    if (!value) return std::nullopt;
    const double d = velko_smc_decode(&*value);
    if (std::isnan(d)) return std::nullopt;
    return d;
}

namespace {

class HardwareSmc final : public Smc {
public:
    std::optional<SMCValue> read(const std::string& key) override {
        SMCValue value{};
        if (velko_smc_read(key.c_str(), &value) != 0) return std::nullopt;
        return value;
    }
    int32_t write(const std::string& key, const std::vector<uint8_t>& bytes) override {
        return velko_smc_write(key.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

std::shared_ptr<Smc> hardwareSmc() { return std::make_shared<HardwareSmc>(); }

}  // namespace velko::helper
