#pragma once
// Numbers in the SMC's typed encodings.

#include <cstddef>
#include <cstdint>

namespace cvelko {

// The number `size` raw bytes of type `type` stand for; NaN for a type this
// layer does not know (and for "flt " shorter than four bytes).
double decodeValue(std::uint32_t type, const std::uint8_t* bytes, std::size_t size);

// Writes `value` in type `type` into the first bytes of a zero-filled buffer of
// `size` bytes; false when the type is unknown or the value does not fit.
bool encodeValue(std::uint32_t type, double value, std::uint8_t* bytes, std::size_t size);

}  // namespace cvelko
