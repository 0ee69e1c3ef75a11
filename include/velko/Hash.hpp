#pragma once
// Combining field hashes into one record hash, in field order.

#include <cstddef>
#include <functional>
#include <optional>

namespace velko {

inline size_t hashMix(size_t seed, size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
void hashCombine(size_t& seed, const T& value) {
    seed = hashMix(seed, std::hash<T>{}(value));
}

// An absent value and a present one never hash alike.
template <typename T>
void hashCombine(size_t& seed, const std::optional<T>& value) {
    hashCombine(seed, value.has_value());
    if (value) hashCombine(seed, *value);
}

}  // namespace velko
