#pragma once
// Combining field hashes into one record hash, in field order.

#include <cstddef>
#include <functional>

namespace velko {

inline size_t hashMix(size_t seed, size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
void hashCombine(size_t& seed, const T& value) {
    seed = hashMix(seed, std::hash<T>{}(value));
}

}  // namespace velko
