#pragma once
// Registry services of a class and their property dictionaries, for the readers.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.hpp"

namespace velko::IOKitUtil {

// The property maps of every service of the class, in registry order; an entry whose
// properties cannot be read is null. Empty when the lookup fails.
std::vector<nlohmann::json> services(const std::string& className);
// The same services with the property maps of their children in the service plane.
std::vector<platform::RegistryEntry> entries(const std::string& className);
// The property dictionary of an entry, or nothing when it is not a dictionary.
std::optional<nlohmann::json> properties(const nlohmann::json& entry);

}  // namespace velko::IOKitUtil
