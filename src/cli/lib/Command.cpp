/*
 * Both printing forms end in one `document` call, so their output is alike.
 */
#include "Command.hpp"

#include <iostream>

#include "velko/Json.hpp"

namespace velko::cli {

void printJson(const nlohmann::json& doc) { printJson(std::cout, doc); }

void printJson(std::ostream& out, const nlohmann::json& doc) { out << velko::json::document(doc); }

}  // namespace velko::cli
