#include "smc_value.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "cvelko/velko.h"
#include "smc_record.hpp"

namespace cvelko {
namespace {

std::uint16_t u16(const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
std::int16_t s16(const std::uint8_t* b) { return static_cast<std::int16_t>(u16(b)); }

bool putU16(std::uint8_t* b, std::size_t size, double v) {
    if (size < 2 || !(v >= 0) || v >= 65536.0) return false;
    const auto n = static_cast<std::uint16_t>(v);
    b[0] = static_cast<std::uint8_t>(n >> 8);
    b[1] = static_cast<std::uint8_t>(n & 0xFF);
    return true;
}

bool putS16(std::uint8_t* b, std::size_t size, double v) {
    if (size < 2 || !(v >= -32768.0) || v >= 32768.0) return false;
    const auto n = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    b[0] = static_cast<std::uint8_t>(n >> 8);
    b[1] = static_cast<std::uint8_t>(n & 0xFF);
    return true;
}

}  // namespace

double decodeValue(std::uint32_t type, const std::uint8_t* b, std::size_t size) {
    // Bytes beyond `size` are zero by contract, so the fixed-width reads below
    // see zeros where the value is shorter.
    if (type == kFlt && size >= 4) {
        float f;
        std::memcpy(&f, b, sizeof f);  // host (little-endian) order, as the SMC stores it
        return f;
    }
    if (type == kUi8) return b[0];
    if (type == kUi16) return u16(b);
    if (type == kUi32)
        return static_cast<double>((static_cast<std::uint32_t>(b[0]) << 24) |
                                   (static_cast<std::uint32_t>(b[1]) << 16) |
                                   (static_cast<std::uint32_t>(b[2]) << 8) | b[3]);
    if (type == kSp78) return s16(b) / 256.0;
    if (type == kFpe2) return u16(b) / 4.0;
    if (type == kSp87) return s16(b) / 128.0;
    if (type == kSp5a) return s16(b) / 1024.0;
    if (type == kFlag) return b[0];
    return std::numeric_limits<double>::quiet_NaN();
}

bool encodeValue(std::uint32_t type, double v, std::uint8_t* b, std::size_t size) {
    if (std::isnan(v)) return false;
    if (type == kFlt) {
        if (size < 4) return false;
        const auto f = static_cast<float>(v);
        std::memcpy(b, &f, sizeof f);
        return true;
    }
    if (type == kUi8 || type == kFlag) {
        if (size < 1 || v < 0 || v > 255) return false;
        b[0] = static_cast<std::uint8_t>(v);
        return true;
    }
    if (type == kUi16) return putU16(b, size, v);
    if (type == kUi32) {
        if (size < 4 || v < 0 || v >= 4294967296.0) return false;
        const auto n = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
        return true;
    }
    if (type == kFpe2) return putU16(b, size, v * 4.0);
    if (type == kSp78) return putS16(b, size, v * 256.0);
    if (type == kSp87) return putS16(b, size, v * 128.0);
    if (type == kSp5a) return putS16(b, size, v * 1024.0);
    return false;
}

}  // namespace cvelko

extern "C" double velko_smc_decode(const SMCValue* value) {
    if (value == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t size = value->size < cvelko::kValueBytes ? value->size : cvelko::kValueBytes;
    return cvelko::decodeValue(cvelko::fourCharCode(value->type), value->bytes, size);
}
