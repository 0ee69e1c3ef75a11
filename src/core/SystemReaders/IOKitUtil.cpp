/*
 * Passes registry lookups on to the platform backend and guards property access, so a caller gets
 * a JSON object or nothing.
 */
#include "SystemReaders/IOKitUtil.hpp"

#include "platform/System.hpp"

namespace velko::IOKitUtil {

std::vector<platform::RegistryEntry> entries(const std::string& className) {
    return platform::system().registry->services(className);
}

std::vector<nlohmann::json> services(const std::string& className) {
    std::vector<nlohmann::json> out;
    // The list is a temporary that lives as long as the loop, so its maps can be moved out.
    for (auto& e : entries(className))
        out.push_back(e.properties.is_object() ? std::move(e.properties) : nlohmann::json());
    return out;
}

std::optional<nlohmann::json> properties(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    return entry;
}

}  // namespace velko::IOKitUtil
