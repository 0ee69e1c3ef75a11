#include "velko/Hash.hpp"
#pragma once
// Small text helpers shared by the developer-tool readers.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Text.hpp"

namespace velko::devtools {

// Without spaces and tabs at either end.
inline std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The pieces between `separator`s; empty pieces kept.
inline std::vector<std::string_view> splitAt(std::string_view s, char separator) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The non-empty lines of a text (a carriage return before the line feed is dropped too).
inline std::vector<std::string_view> nonEmptyLines(std::string_view s) {
    std::vector<std::string_view> out;
    for (auto line : splitAt(s, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The whole text as a decimal number ("12.5", "-3", ".5"); nothing otherwise.
using text::decimal;

// The text under `key` when it is a JSON text; `fallback` otherwise.
inline std::string textField(const nlohmann::json& object, const char* key,
                             const std::string& fallback = {}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The text under `key` when present and a text; nothing otherwise.
inline std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace velko::devtools
