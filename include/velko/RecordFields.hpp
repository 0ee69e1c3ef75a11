#pragma once
// A record's fields, listed once: the list gives the record its JSON form (written
// under the field names, read back strictly) and its hash, so that a field cannot be
// added to one and forgotten in the other.
//
// The header declares the record's forms with velko/Record.hpp; its source file,
// inside namespace velko, lists the fields:
//     VELKO_RECORD(DevProcess, VELKO_KEY(pid), VELKO_INSTANT_KEY(startTime),
//                  VELKO_OPTIONAL_INSTANT_KEY(idleSince), …)
// and outside any namespace:
//     VELKO_RECORD_HASH(velko::DevProcess)

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velko/Hash.hpp"
#include "velko/Json.hpp"
#include "velko/Record.hpp"

namespace velko::record {

// How a field stands in the JSON form.
enum class Presence : uint8_t {
    required,  // always written; reading fails without it
    later,     // always written; read when present, so that records stored before it existed still
               // read
    optional,  // a std::optional: written when it holds a value; read when present and not null
    nullable,  // a std::optional: always written, null when empty; reading fails without the key
};

// One field: its key, where it lives in the record, and how it is written and read.
// `Instant` fields are written in the thread's instant spelling (json::instant) and read
// as seconds.
template <typename R, typename M, Presence P, bool Instant>
struct Field {
    const char* key;
    M R::*member;
};

template <Presence P, bool Instant = false, typename R, typename M>
constexpr Field<R, M, P, Instant> field(const char* key, M R::*member) {
    static_assert(
        (P != Presence::optional && P != Presence::nullable) || json::IsOptional<M>::value,
        "an optional or nullable key holds a std::optional");
    return {key, member};
}

// The field list of a record; VELKO_RECORD specialises it.
template <typename R>
struct Fields;

template <typename R, typename F>
void forEachField(F&& visit) {
    std::apply([&](const auto&... f) { (visit(f), ...); }, Fields<R>::list);
}

template <typename R, typename M, Presence P, bool I>
void writeField(json::Json& j, const R& r, const Field<R, M, P, I>& f) {
    const M& value = r.*(f.member);
    if constexpr (P == Presence::optional) {
        if (!value) return;
        if constexpr (I)
            j[f.key] = json::instant(*value);
        else
            j[f.key] = *value;
    } else if constexpr (P == Presence::nullable) {
        if (!value)
            j[f.key] = nullptr;
        else if constexpr (I)
            j[f.key] = json::instant(*value);
        else
            j[f.key] = *value;
    } else if constexpr (I) {
        j[f.key] = json::instant(value);
    } else {
        j[f.key] = value;
    }
}

template <typename R, typename M, Presence P, bool I>
void readField(const json::Json& j, R& r, const Field<R, M, P, I>& f) {
    M& value = r.*(f.member);
    if constexpr (P == Presence::optional) {
        json::optional(j, f.key, value);
    } else if constexpr (P == Presence::later) {
        if (j.contains(f.key)) json::required(j, f.key, value);
    } else if constexpr (P == Presence::nullable) {
        if (!j.contains(f.key)) throw json::DecodeError(std::string("missing key ") + f.key);
        json::optional(j, f.key, value);
    } else {
        json::required(j, f.key, value);
    }
}

template <typename R>
void write(json::Json& j, const R& r) {
    j = json::Json::object();
    forEachField<R>([&](const auto& f) { writeField(j, r, f); });
}

// Reads the whole record or nothing: on a missing or mistyped key `r` is left as it was
// and json::DecodeError is thrown.
template <typename R>
void read(const json::Json& j, R& r) {
    if (!j.is_object()) throw json::DecodeError("expected an object");
    R out{};
    forEachField<R>([&](const auto& f) { readField(j, out, f); });
    r = std::move(out);
}

// A field's share of the hash: a list or map by its length and then each element, an
// optional by whether it holds a value and then the value.
template <typename T>
void hashValue(size_t& seed, const T& v);
template <typename T>
void hashValue(size_t& seed, const std::vector<T>& v);
template <typename K, typename T>
void hashValue(size_t& seed, const std::map<K, T>& v);
template <typename T>
void hashValue(size_t& seed, const std::optional<T>& v);

template <typename T>
void hashValue(size_t& seed, const std::vector<T>& v) {
    hashCombine(seed, v.size());
    for (const auto& e : v) hashValue(seed, e);
}

template <typename K, typename T>
void hashValue(size_t& seed, const std::map<K, T>& v) {
    hashCombine(seed, v.size());
    for (const auto& [key, e] : v) {
        hashValue(seed, key);
        hashValue(seed, e);
    }
}

template <typename T>
void hashValue(size_t& seed, const std::optional<T>& v) {
    hashCombine(seed, v.has_value());
    if (v) hashValue(seed, *v);
}

template <typename T>
void hashValue(size_t& seed, const T& v) {
    hashCombine(seed, v);
}

// Every field in list order, consistent with equality when the list holds every field.
template <typename R>
size_t hash(const R& r) {
    size_t seed = 0;
    forEachField<R>([&](const auto& f) { hashValue(seed, r.*(f.member)); });
    return seed;
}

}  // namespace velko::record

// The keys of a field list; `name` is the field and its key.
#define VELKO_KEY(name) \
    ::velko::record::field<::velko::record::Presence::required>(#name, &Self::name)
#define VELKO_LATER_KEY(name) \
    ::velko::record::field<::velko::record::Presence::later>(#name, &Self::name)
#define VELKO_OPTIONAL_KEY(name) \
    ::velko::record::field<::velko::record::Presence::optional>(#name, &Self::name)
#define VELKO_INSTANT_KEY(name) \
    ::velko::record::field<::velko::record::Presence::required, true>(#name, &Self::name)
#define VELKO_OPTIONAL_INSTANT_KEY(name) \
    ::velko::record::field<::velko::record::Presence::optional, true>(#name, &Self::name)

// The same under a key of its own, where the document's key differs from the field's name:
// VELKO_KEY_AS("read_bps", readBps).
#define VELKO_KEY_AS(key, name) \
    ::velko::record::field<::velko::record::Presence::required>(key, &Self::name)
#define VELKO_OPTIONAL_KEY_AS(key, name) \
    ::velko::record::field<::velko::record::Presence::optional>(key, &Self::name)
#define VELKO_NULLABLE_KEY_AS(key, name) \
    ::velko::record::field<::velko::record::Presence::nullable>(key, &Self::name)

// Lists a record's fields and defines its to_json and from_json from the list; used
// inside namespace velko.
#define VELKO_RECORD(Type, ...)                                             \
    template <>                                                             \
    struct record::Fields<Type> {                                           \
        using Self = Type;                                                  \
        static constexpr auto list = std::make_tuple(__VA_ARGS__);          \
    };                                                                      \
    void to_json(nlohmann::json& j, const Type& v) { record::write(j, v); } \
    void from_json(const nlohmann::json& j, Type& v) { record::read(j, v); }

// Defines std::hash of a listed record from its fields; used outside any namespace.
#define VELKO_RECORD_HASH(Type)                                        \
    size_t std::hash<Type>::operator()(const Type& v) const noexcept { \
        return ::velko::record::hash(v);                               \
    }
