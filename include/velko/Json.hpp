#pragma once
// JSON conventions of the records: keys are field names, an absent optional is left
// out, and decoding is strict (every required key present, each of its own type).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velko/Instant.hpp"

namespace nlohmann {

// nlohmann 3.11 has no serializer for std::optional: absent is null.
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& v) {
        if (v)
            j = *v;
        else
            j = nullptr;
    }
    static void from_json(const json& j, std::optional<T>& v) {
        if (j.is_null())
            v.reset();
        else
            v = j.get<T>();
    }
};

}  // namespace nlohmann

namespace velko::json {

using Json = nlohmann::json;

// Thrown by strict decoding; callers turn it into an absent result.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Converts `j` to T, checking the JSON type exactly: booleans are not numbers, a
// fractional number is not an integer, a negative number is not unsigned.
template <typename T>
T strict(const Json& j) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) throw DecodeError("expected a boolean");
        return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!j.is_number_integer()) throw DecodeError("expected an integer");
        if constexpr (std::is_unsigned_v<T>) {
            if (!j.is_number_unsigned()) throw DecodeError("expected a non-negative integer");
            auto v = j.get<uint64_t>();
            if (v > std::numeric_limits<T>::max()) throw DecodeError("integer out of range");
            return static_cast<T>(v);
        } else {
            if (j.is_number_unsigned() &&
                j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                throw DecodeError("integer out of range");
            auto v = j.get<int64_t>();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                throw DecodeError("integer out of range");
            return static_cast<T>(v);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) throw DecodeError("expected a number");
        return j.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) throw DecodeError("expected a text");
        return j.get<std::string>();
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) return T{};
        return T{strict<typename T::value_type>(j)};
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) throw DecodeError("expected an array");
        T out;
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(strict<typename T::value_type>(e));
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        if (!j.is_object()) throw DecodeError("expected an object");
        T out;
        for (auto it = j.begin(); it != j.end(); ++it)
            out.emplace(it.key(), strict<typename T::mapped_type>(it.value()));
        return out;
    } else {
        if (!j.is_object()) throw DecodeError("expected an object");
        return j.get<T>();  // the record's own from_json, itself strict
    }
}

// A required key: present and of T's type.
template <typename T>
void required(const Json& j, const char* key, T& out) {
    if (!j.is_object()) throw DecodeError("expected an object");
    auto it = j.find(key);
    if (it == j.end()) throw DecodeError(std::string("missing key ") + key);
    out = strict<T>(*it);
}

// An optional key: absent or null leaves nothing; present must be of T's type.
template <typename T>
void optional(const Json& j, const char* key, std::optional<T>& out) {
    if (!j.is_object()) throw DecodeError("expected an object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    out = strict<T>(*it);
}

// Writes an optional only when it holds a value.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// How this thread writes instants: as seconds since 1970 (the records' own form, which
// decoding reads back) or, while an IsoInstants is alive, as ISO 8601 texts in UTC.
class IsoInstants;
inline thread_local IsoInstants* isoInstants = nullptr;

class IsoInstants {
public:
    IsoInstants() noexcept : outer_(isoInstants) { isoInstants = this; }
    ~IsoInstants() { isoInstants = outer_; }
    IsoInstants(const IsoInstants&) = delete;
    IsoInstants& operator=(const IsoInstants&) = delete;

    // Whether an instant written meanwhile had no ISO 8601 text (NaN, infinite, out of the
    // calendar's range); it was written as null. Nothing is thrown from a conversion, since
    // nlohmann leaks a value whose conversion throws part-way.
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

private:
    IsoInstants* outer_;
    bool failed_ = false;
};

// An instant's JSON value in this thread's spelling.
inline Json instant(Instant t) {
    if (!isoInstants) return Json(t);
    std::string text = isoUTC(t);
    if (text.empty()) {
        isoInstants->fail();
        return Json(nullptr);
    }
    return Json(std::move(text));
}

// Writes an optional instant only when it holds a value.
inline void putInstant(Json& j, const char* key, const std::optional<Instant>& v) {
    if (v) j[key] = instant(*v);
}

// Deepest nesting of arrays and objects accepted from outside input. Copying,
// comparing and writing a JSON value recurse once per level, so text nested tens of
// thousands deep would overflow the stack long after it parsed.
inline constexpr size_t maxDepth = 64;

// Whether `text` nests arrays and objects no deeper than `limit`. Brackets inside
// strings do not count; text that is not JSON may pass (the parser rejects it).
inline bool withinDepth(std::string_view text, size_t limit = maxDepth) noexcept {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Parses outside input: nothing when it is not JSON or nests deeper than `limit`.
// Never throws.
inline std::optional<Json> parseBounded(std::string_view text, size_t limit = maxDepth) noexcept {
    if (!withinDepth(text, limit)) return std::nullopt;
    try {
        auto value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;  // out of memory
    }
}

// A JSON document as the velko command prints it under --json: indented by two blanks,
// invalid UTF-8 replaced, one line feed at the end.
inline std::string document(const Json& doc) {
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

// Decodes a whole record; any failure gives nothing.
template <typename T>
std::optional<T> decode(const Json& j) noexcept {
    try {
        return strict<T>(j);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velko::json
