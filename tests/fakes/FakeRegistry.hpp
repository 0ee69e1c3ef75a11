#pragma once
// Registry services set by the test, per class.

#include <map>

#include "platform/Registry.hpp"

namespace velko::fakes {

class FakeRegistry final : public platform::Registry {
public:
    std::map<std::string, std::vector<platform::RegistryEntry>> classes;

    // Services without children, given by their property maps.
    void setServices(const std::string& className, std::vector<nlohmann::json> properties) {
        auto& list = classes[className];
        list.clear();
        for (auto& p : properties) list.push_back({std::move(p), {}});
    }
    void setEntries(const std::string& className, std::vector<platform::RegistryEntry> entries) {
        classes[className] = std::move(entries);
    }

    std::vector<platform::RegistryEntry> services(const std::string& className) override {
        auto it = classes.find(className);
        if (it == classes.end()) return {};
        return it->second;
    }
};

}  // namespace velko::fakes
