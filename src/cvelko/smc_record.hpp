#pragma once
// The 80-byte record exchanged with the SMC driver on every call, and the
// four-character codes that name keys and types.

#include <array>
#include <cstddef>
#include <cstdint>

namespace cvelko {

inline constexpr std::size_t kRecordSize = 80;
inline constexpr std::size_t kValueBytes = 32;

using RecordBytes = std::array<std::uint8_t, kRecordSize>;

enum SmcCommand : std::uint8_t {
    kReadValue = 5,
    kWriteValue = 6,
    kKeyAtIndex = 8,
    kKeyInfo = 9,
};

// The fields of the record a client sets or reads; reserved bytes are not kept.
struct SmcRecord {
    std::uint32_t key = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t dataType = 0;
    std::uint8_t result = 0;
    std::uint8_t command = 0;
    std::uint32_t index = 0;
    std::array<std::uint8_t, kValueBytes> bytes{};

    bool operator==(const SmcRecord&) const = default;
};

// Byte offsets of the record's fields.
namespace offset {
inline constexpr std::size_t key = 0;
inline constexpr std::size_t dataSize = 28;
inline constexpr std::size_t dataType = 32;
inline constexpr std::size_t result = 40;
inline constexpr std::size_t command = 42;
inline constexpr std::size_t index = 44;
inline constexpr std::size_t bytes = 48;
}  // namespace offset

// Result bytes of refused commands (any non-zero value means "refused").
inline constexpr std::uint8_t kKeyNotFound = 0x84;
inline constexpr std::uint8_t kNoValue = 0x85;
inline constexpr std::uint8_t kRefused = 0x86;
inline constexpr std::uint8_t kBadArgument = 0x89;

// Zero-filled record with the fields set; 32-bit fields in the driver's
// (little-endian) byte order.
RecordBytes encodeRecord(const SmcRecord& record);
SmcRecord decodeRecord(const RecordBytes& bytes);

// The first four characters of `text` as a code whose most significant byte
// is the first character; a shorter text is padded with spaces.
constexpr std::uint32_t fourCharCode(const char* text) {
    std::uint32_t code = 0;
    bool ended = text == nullptr;
    for (int i = 0; i < 4; ++i) {
        if (!ended && text[i] == '\0') ended = true;
        const auto c =
            ended ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(text[i]);
        code = (code << 8) | c;
    }
    return code;
}

// The code's four characters, most significant byte first, and a NUL.
void fourCharText(std::uint32_t code, char out[5]);

// The key whose value is the number of keys.
inline constexpr std::uint32_t kKeyCountKey = fourCharCode("#KEY");

}  // namespace cvelko
