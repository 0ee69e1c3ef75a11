#pragma once
// An SMC held in memory: keys with their types and bytes, writes recorded in order,
// keys that refuse a number of writes, and pauses that only add up.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Smc.hpp"

namespace velko::fakes {

class FakeSmc final : public helper::Smc {
public:
    using Bytes = std::vector<uint8_t>;

    void add(const std::string& key, const std::string& type, Bytes bytes) {
        keys_[key] = {type, std::move(bytes)};
    }
    void addFlt(const std::string& key, float value) {
        const auto bits = std::bit_cast<uint32_t>(value);
        add(key, "flt ",
            {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)});
    }
    void addUi8(const std::string& key, uint8_t value) { add(key, "ui8 ", {value}); }
    void remove(const std::string& key) { keys_.erase(key); }
    // The next `count` writes to `key` are refused.
    void refuse(const std::string& key, int count) { refusals_[key] = count; }

    std::optional<SMCValue> read(const std::string& key) override {
        const auto it = keys_.find(key);
        if (it == keys_.end()) return std::nullopt;
        SMCValue v{};
        std::snprintf(v.key, sizeof v.key, "%.4s", key.c_str());
        std::snprintf(v.type, sizeof v.type, "%.4s", it->second.first.c_str());
        v.size = static_cast<uint32_t>(it->second.second.size());
        std::copy(it->second.second.begin(), it->second.second.end(), v.bytes);
        return v;
    }
    int32_t write(const std::string& key, const Bytes& bytes) override {
        attempts.push_back(key);
        const auto it = keys_.find(key);
        if (it == keys_.end()) return -1;
        if (bytes.size() != it->second.second.size()) return -3;
        if (auto r = refusals_.find(key); r != refusals_.end() && r->second > 0) {
            --r->second;
            return -2;
        }
        it->second.second = bytes;
        writes.emplace_back(key, bytes);
        return 0;
    }
    void sleep(double seconds) override {
        ++sleeps;
        slept += seconds;
    }

    Bytes bytes(const std::string& key) const {
        const auto it = keys_.find(key);
        return it == keys_.end() ? Bytes{} : it->second.second;
    }
    // Writes that landed, in order, to `key` only.
    std::vector<Bytes> writesTo(const std::string& key) const {
        std::vector<Bytes> out;
        for (const auto& [k, b] : writes)
            if (k == key) out.push_back(b);
        return out;
    }
    size_t attemptsAt(const std::string& key) const {
        return static_cast<size_t>(std::count(attempts.begin(), attempts.end(), key));
    }
    void clearLog() {
        writes.clear();
        attempts.clear();
    }

    std::vector<std::pair<std::string, Bytes>> writes;  // accepted writes
    std::vector<std::string> attempts;                  // every write asked for
    int sleeps = 0;
    double slept = 0;

private:
    std::map<std::string, std::pair<std::string, Bytes>> keys_;
    std::map<std::string, int> refusals_;
};

}  // namespace velko::fakes
