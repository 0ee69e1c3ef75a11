#pragma once
// Declarations of a record's JSON form and hash, beside the record in its header:
//     VELKO_JSON(DevProcess);          // to_json and from_json, inside namespace velko
//     VELKO_HASH(velko::DevProcess);   // std::hash, outside any namespace
// The source file defines both from the record's field list (velko/RecordFields.hpp).

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>

#define VELKO_JSON(Type)                            \
    void to_json(nlohmann::json& j, const Type& v); \
    void from_json(const nlohmann::json& j, Type& v)

#define VELKO_HASH(Type)                                 \
    template <>                                          \
    struct std::hash<Type> {                             \
        size_t operator()(const Type& v) const noexcept; \
    }
