#include "Command.hpp"

#include <iostream>

#include "velko/Json.hpp"

namespace velko::cli {

void printJson(const nlohmann::json& doc) { std::cout << velko::json::document(doc); }

}  // namespace velko::cli
