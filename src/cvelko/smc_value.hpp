#pragma once
// Numbers in the SMC's typed encodings.

#include <cstddef>
#include <cstdint>

#include "smc_record.hpp"

namespace cvelko {

// The value types a key can hold, by their four-character codes.
inline constexpr std::uint32_t kFlt = fourCharCode("flt ");
inline constexpr std::uint32_t kUi8 = fourCharCode("ui8 ");
inline constexpr std::uint32_t kUi16 = fourCharCode("ui16");
inline constexpr std::uint32_t kUi32 = fourCharCode("ui32");
inline constexpr std::uint32_t kSp78 = fourCharCode("sp78");
inline constexpr std::uint32_t kFpe2 = fourCharCode("fpe2");
inline constexpr std::uint32_t kSp87 = fourCharCode("sp87");
inline constexpr std::uint32_t kSp5a = fourCharCode("sp5a");
inline constexpr std::uint32_t kFlag = fourCharCode("flag");
inline constexpr std::uint32_t kCh8 = fourCharCode("ch8*");
inline constexpr std::uint32_t kHex = fourCharCode("hex_");

// The number `size` raw bytes of type `type` stand for; NaN for a type this
// layer does not know (and for "flt " shorter than four bytes).
double decodeValue(std::uint32_t type, const std::uint8_t* bytes, std::size_t size);

// Writes `value` in type `type` into the first bytes of a zero-filled buffer of
// `size` bytes; false when the type is unknown or the value does not fit.
bool encodeValue(std::uint32_t type, double value, std::uint8_t* bytes, std::size_t size);

}  // namespace cvelko
