// The SMC functions of the C interface: each opens the connection on demand
// and works on its own records, so they may run on several threads at once.

#include <algorithm>
#include <cstring>

#include "cvelko/velko.h"
#include "smc_connection.hpp"
#include "smc_record.hpp"

namespace cvelko {
namespace {

struct KeyInfo {
    std::uint32_t size = 0;
    std::uint32_t type = 0;
};

int keyInfo(std::uint32_t key, KeyInfo& info) {
    SmcRecord in;
    in.key = key;
    in.command = kKeyInfo;
    SmcRecord out;
    if (smc_call(in, out) != 0) return -1;
    info = {out.dataSize, out.dataType};
    return 0;
}

}  // namespace
}  // namespace cvelko

using namespace cvelko;

extern "C" int32_t velko_smc_open(void) { return smcConnection() ? 0 : -1; }

extern "C" int32_t velko_smc_read(const char* key, SMCValue* out) {
    if (key == nullptr || out == nullptr || !smcConnection()) return -1;
    const std::uint32_t code = fourCharCode(key);
    KeyInfo info;
    if (keyInfo(code, info) != 0) return -1;
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(info.size, kValueBytes));

    SmcRecord in;
    in.key = code;
    in.dataSize = size;
    in.command = kReadValue;
    SmcRecord value;
    if (smc_call(in, value) != 0) return -1;

    std::memset(out, 0, sizeof *out);
    fourCharText(code, out->key);
    fourCharText(info.type, out->type);
    out->size = size;
    std::copy_n(value.bytes.begin(), size, out->bytes);
    return 0;
}

extern "C" int32_t velko_smc_write(const char* key, const uint8_t* bytes, uint32_t len) {
    if (key == nullptr || !smcConnection()) return -1;
    const std::uint32_t code = fourCharCode(key);
    KeyInfo info;
    if (keyInfo(code, info) != 0) return -1;
    if (len != info.size || len > kValueBytes) return -3;
    if (bytes == nullptr && len > 0) return -1;

    SmcRecord in;
    in.key = code;
    in.dataSize = len;
    in.command = kWriteValue;
    std::copy_n(bytes, len, in.bytes.begin());
    SmcRecord out;
    return smc_call(in, out);
}

extern "C" uint32_t velko_smc_key_count(void) {
    SMCValue value;
    if (velko_smc_read("#KEY", &value) != 0) return 0;
    return (static_cast<std::uint32_t>(value.bytes[0]) << 24) |
           (static_cast<std::uint32_t>(value.bytes[1]) << 16) |
           (static_cast<std::uint32_t>(value.bytes[2]) << 8) | value.bytes[3];
}

extern "C" int32_t velko_smc_key_at(uint32_t index, char out[5]) {
    if (out == nullptr || !smcConnection()) return -1;
    SmcRecord in;
    in.command = kKeyAtIndex;
    in.index = index;
    SmcRecord found;
    if (smc_call(in, found) != 0) return -1;
    fourCharText(found.key, out);
    return 0;
}
