/*
 * Converts between SmcRecord and its fixed 80-byte form, one field at a time at the header's
 * offsets, so the layout depends neither on struct padding nor on the host's byte order.
 * encodeRecord and decodeRecord mirror each other and must change together.
 */
#include "smc_record.hpp"

#include <algorithm>

namespace cvelko {
namespace {

void putU32(RecordBytes& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const RecordBytes& in, std::size_t at) {
    std::uint32_t value = 0;
    // The cast comes first because a byte would otherwise widen to int, and a shift by 24 could
    // reach its sign bit.
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return value;
}

}  // namespace

RecordBytes encodeRecord(const SmcRecord& record) {
    RecordBytes out{};
    putU32(out, offset::key, record.key);
    putU32(out, offset::dataSize, record.dataSize);
    putU32(out, offset::dataType, record.dataType);
    out[offset::result] = record.result;
    out[offset::command] = record.command;
    putU32(out, offset::index, record.index);
    std::copy(record.bytes.begin(), record.bytes.end(), out.begin() + offset::bytes);
    return out;
}

SmcRecord decodeRecord(const RecordBytes& in) {
    SmcRecord record;
    record.key = getU32(in, offset::key);
    record.dataSize = getU32(in, offset::dataSize);
    record.dataType = getU32(in, offset::dataType);
    record.result = in[offset::result];
    record.command = in[offset::command];
    record.index = getU32(in, offset::index);
    std::copy_n(in.begin() + offset::bytes, kValueBytes, record.bytes.begin());
    return record;
}

void fourCharText(std::uint32_t code, char out[5]) {
    // 0x464E756D gives "FNum": 0x46 is shifted down by 24 first.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFF);
    out[4] = '\0';
}

}  // namespace cvelko
