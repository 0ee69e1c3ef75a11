// The SMC client: the driver record byte by byte, value decoding, and the
// public functions against the emulator transport.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../src/cvelko/smc_record.hpp"
#include "cvelko/velko.h"

namespace {

namespace fs = std::filesystem;
using cvelko::RecordBytes;
using cvelko::SmcRecord;

// Checks the SMC client from the bottom up: the driver record's byte layout, the packing of
// four-character keys, the decoding of typed bytes into doubles, and then the public functions
// against a JSON key file. The emulator tests put such a file in a temporary folder and name it to
// velko_configure before any read or write. Writes are saved in that file, so tests check them
// both through velko_smc_read and by parsing the JSON, and forked processes can share one machine
// through it. The fixture drops the configuration before its folder is deleted.
constexpr std::uint32_t code(const char (&t)[5]) {
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

// ---- driver record ----

TEST(CvelkoSmcRecord, PlacesEveryFieldAtItsOffsetInDriverByteOrder) {
    // The multi-byte fields hold four different bytes each, so a swapped byte order or a shifted
    // offset changes the result.
    SmcRecord record;
    record.key = code("F0Ac");
    record.dataSize = 0x11223344;
    record.dataType = code("fpe2");
    record.result = 0x7F;
    record.command = cvelko::kKeyInfo;
    record.index = 0xA1B2C3D4;
    for (std::size_t i = 0; i < record.bytes.size(); ++i)
        record.bytes[i] = static_cast<std::uint8_t>(i + 1);

    // Starts as all zeros, so bytes not set below must also come out of the encoder as zero.
    RecordBytes expected{};
    const std::uint8_t head[] = {'c', 'A', '0', 'F'};  // 'F0Ac' as a little-endian 32-bit number
    std::memcpy(&expected[0], head, 4);
    // 4..27 reserved, zero
    const std::uint8_t size[] = {0x44, 0x33, 0x22, 0x11};
    std::memcpy(&expected[28], size, 4);
    const std::uint8_t type[] = {'2', 'e', 'p', 'f'};
    std::memcpy(&expected[32], type, 4);
    // 36..39 attributes and padding, zero
    expected[40] = 0x7F;  // result
    expected[41] = 0;     // status
    expected[42] = 9;     // command
    expected[43] = 0;
    const std::uint8_t index[] = {0xD4, 0xC3, 0xB2, 0xA1};
    std::memcpy(&expected[44], index, 4);
    for (std::size_t i = 0; i < 32; ++i) expected[48 + i] = static_cast<std::uint8_t>(i + 1);

    // Both directions are held against the same handmade bytes. A plain round trip would miss a
    // mistake that encoder and decoder share.
    EXPECT_EQ(cvelko::encodeRecord(record), expected);
    EXPECT_EQ(cvelko::decodeRecord(expected), record);
}

TEST(CvelkoSmcRecord, DecodingIgnoresReservedAndStatusBytes) {
    SmcRecord record;
    record.key = code("#KEY");
    record.command = cvelko::kReadValue;
    record.dataSize = 4;
    // Starts from a correct encoding and then spoils just the bytes that carry no field, so any
    // difference after decoding comes from them.
    RecordBytes raw = cvelko::encodeRecord(record);
    for (std::size_t i = 4; i < 28; ++i) raw[i] = 0xEE;
    for (std::size_t i = 36; i < 40; ++i) raw[i] = 0xEE;
    raw[41] = 0xEE;
    raw[43] = 0xEE;
    EXPECT_EQ(cvelko::decodeRecord(raw), record);
    // A default record encodes to zeros throughout, so no field may gain a non-zero default
    // without this failing.
    EXPECT_EQ(cvelko::encodeRecord(SmcRecord{}), RecordBytes{});
}

TEST(CvelkoSmcFourCharCode, TakesFourCharactersAndPadsShortKeysWithSpaces) {
    struct Case {
        const char* text;
        std::uint32_t expected;
    };
    // The first character lands in the highest byte, and 0x20 at the end of "ABC" is the padding
    // space. Longer text is cut after four characters; null and empty text both give four spaces.
    const Case cases[] = {
        {"F0Ac", 0x46304163}, {"ABC", 0x41424320}, {"FNumber", code("FNum")},
        {"T", code("T   ")},  {"", code("    ")},  {nullptr, code("    ")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cvelko::fourCharCode(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
    // Four characters plus the terminator. The padding space is kept when converting back, so
    // "ABC" returns as "ABC ".
    char text[5];
    cvelko::fourCharText(0x41424320, text);
    EXPECT_STREQ(text, "ABC ");
}

// ---- decoding ----

SMCValue value(const char* type, std::initializer_list<std::uint8_t> bytes) {
    // Zeroing the struct supplies the terminator after the four copied type characters, which the
    // failure messages rely on when they print the type. The caller must pass a four-character
    // type and no more bytes than the struct can hold.
    SMCValue v{};
    std::memcpy(v.type, type, 4);
    v.size = static_cast<std::uint32_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), v.bytes);
    return v;
}

// The size is given apart from the value, so a test can build a float whose four bytes are present
// but whose stated size is too short. The bytes are in the host's own order, unlike the integer
// and fixed-point types, which are big-endian.
SMCValue floatValue(float f, std::uint32_t size) {
    SMCValue v{};
    std::memcpy(v.type, "flt ", 4);
    std::memcpy(v.bytes, &f, sizeof f);
    v.size = size;
    return v;
}

TEST(CvelkoSmcDecode, EveryKnownTypeDecodes) {
    struct Case {
        SMCValue v;
        double expected;
    };
    // Fixed-point types are a big-endian 16-bit number over a power of two. sp78 divides by 256:
    // 0x2A80 is 10880, giving 42.5. fpe2 divides by 4: 0x1770 is 6000, giving 1500. sp87 divides
    // by 128 and sp5a by 1024. The sp types are signed, so 0xFF00 in sp78 is -256 / 256 = -1. The
    // ui32 case has its top bit set and would turn negative if read as signed.
    const Case cases[] = {
        {value("sp78", {0x2A, 0x80}), 42.5},
        {value("sp78", {0xFF, 0x00}), -1.0},
        {value("fpe2", {0x17, 0x70}), 1500.0},
        {value("ui8 ", {0xC8}), 200},
        {value("ui16", {0x12, 0x34}), 0x1234},
        {value("ui32", {0xF0, 0x02, 0x03, 0x04}), 4026663684.0},
        {value("sp87", {0x01, 0x80}), 3.0},
        {value("sp87", {0xFF, 0x80}), -1.0},
        {value("sp5a", {0x04, 0x00}), 1.0},
        {value("sp5a", {0xFE, 0x00}), -0.5},
        {value("flag", {0x01}), 1},
        {floatValue(1234.5f, 4), 1234.5},
        {floatValue(-0.25f, 4), -0.25},
    };
    // Exact comparison works because each expected value has an exact binary form.
    for (const auto& c : cases) EXPECT_EQ(velko_smc_decode(&c.v), c.expected) << c.v.type;
}

TEST(CvelkoSmcDecode, UnknownTypesShortFloatsAndNullAreNaN) {
    // Type names are matched with their case, so "UI8 " is unknown although "ui8 " decodes. "hex_"
    // and "ch8*" hold raw bytes and text, which have no single number to return.
    const SMCValue unknown[] = {
        floatValue(1234.5f, 2),    floatValue(1234.5f, 0), value("hex_", {0x08}),
        value("ch8*", {'a', 'b'}), value("UI8 ", {1}),
    };
    for (const auto& v : unknown) EXPECT_TRUE(std::isnan(velko_smc_decode(&v))) << v.type;
    EXPECT_TRUE(std::isnan(velko_smc_decode(nullptr)));
}

// ---- the emulator, through the public functions ----

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "cvelko-smc-XXXXXX").string();
        // A failed mkdtemp leaves the path empty, which the destructor then passes to remove_all.
        path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readText(const fs::path& p) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is destroyed at the end of the statement, so the text is in the file before
// the caller goes on to use it.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

double readNumber(const char* key) {
    SMCValue v;
    // A failed read becomes NaN, which equals no number, so comparing the result with an expected
    // value also catches a key that could not be read.
    if (velko_smc_read(key, &v) != 0) return std::nan("");
    return velko_smc_decode(&v);
}

// Gives the float's bytes in host order, the form in which the tests write "flt " keys.
std::array<std::uint8_t, 4> floatBytes(float f) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &f, 4);
    return b;
}

class CvelkoEmulator : public ::testing::Test {
protected:
    // Runs before the folder member is destroyed, so the library is no longer configured with the
    // key file when that file is deleted.
    void TearDown() override { velko_configure(nullptr, nullptr); }

    // Uses `text` as the machine's key file.
    fs::path machine(const std::string& text) {
        // The name is fixed, so a second call within a test replaces the previous machine instead
        // of adding another.
        const fs::path file = folder.path() / "machine.json";
        writeText(file, text);
        velko_configure(nullptr, file.c_str());
        return file;
    }

    // Uses a copy of a key file from the fixtures.
    fs::path fixtureMachine(const char* name) {
        const fs::path file = folder.path() / name;
        // Works on a copy because writes change the key file. copy_file refuses to overwrite, so a
        // test can load a given fixture just once.
        fs::copy_file(fs::path(VELKO_FIXTURES) / "smc" / name, file);
        velko_configure(nullptr, file.c_str());
        return file;
    }

    TempFolder folder;
};

TEST_F(CvelkoEmulator, ReadsTypedKeysOfTheFixtureMachine) {
    fixtureMachine("apple-silicon-laptop-two-fans.json");
    ASSERT_EQ(velko_smc_open(), 0);
    SMCValue v;
    ASSERT_EQ(velko_smc_read("F0Mx", &v), 0);
    EXPECT_STREQ(v.key, "F0Mx");
    EXPECT_STREQ(v.type, "flt ");
    EXPECT_EQ(v.size, 4u);
    EXPECT_EQ(velko_smc_decode(&v), 5779.0);
    EXPECT_EQ(readNumber("FNum"), 2);
    // 56.3 has no exact binary form, so this needs a tolerance, while whole numbers such as 5779
    // compare exactly.
    EXPECT_NEAR(readNumber("Tp0L"), 56.3, 1e-4);
    ASSERT_EQ(velko_smc_read("CHTE", &v), 0);
    EXPECT_STREQ(v.type, "ui32");
    EXPECT_EQ(v.size, 4u);
}

TEST_F(CvelkoEmulator, UnknownKeyFailsAndLeavesTheRecordUntouched) {
    fixtureMachine("apple-silicon-laptop-two-fans.json");
    SMCValue v;
    // Fills the record with a pattern that is neither zero nor plausible data, so that even
    // clearing it before a failed lookup would be noticed by the memcmp.
    std::memset(&v, 0xAB, sizeof v);
    SMCValue before = v;
    EXPECT_EQ(velko_smc_read("ZZZZ", &v), -1);
    EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
    EXPECT_EQ(velko_smc_read(nullptr, &v), -1);
    EXPECT_EQ(velko_smc_read("F0Ac", nullptr), -1);
}

TEST_F(CvelkoEmulator, CountsAndListsKeysInFileOrder) {
    machine(R"({"keys": [
        {"key": "TC0P", "type": "sp78", "bytes": "2A80"},
        {"key": "FNum", "type": "ui8 ", "bytes": "01"},
        {"key": "F0Ac", "type": "fpe2", "bytes": "1770"}]})");
    // No "#KEY" entry is listed here, so the count is the number of entries in the file.
    EXPECT_EQ(velko_smc_key_count(), 3u);
    char key[5];
    const char* expected[] = {"TC0P", "FNum", "F0Ac"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(velko_smc_key_at(i, key), 0);
        EXPECT_STREQ(key, expected[i]);
    }
    // Indexes start at 0, so 3 is the first one past the end.
    EXPECT_EQ(velko_smc_key_at(3, key), -1);
    EXPECT_EQ(velko_smc_key_at(0, nullptr), -1);
    SMCValue v;
    // "#KEY" can be read although the file does not list it, and the index walk above does not
    // return it.
    ASSERT_EQ(velko_smc_read("#KEY", &v), 0);
    EXPECT_STREQ(v.type, "ui32");
    EXPECT_EQ(v.size, 4u);
}

TEST_F(CvelkoEmulator, ListedKeyCountIsTakenAsWritten) {
    machine(R"({"keys": [{"key": "#KEY", "type": "ui32", "bytes": "000004D2"},
                         {"key": "TC0P", "type": "sp78", "bytes": "2A80"}]})");
    // 0x000004D2 is 1234. A listed "#KEY" overrides the real number of entries, which is 2 here,
    // so a caller walking the indexes must expect velko_smc_key_at to fail before the count is
    // reached.
    EXPECT_EQ(velko_smc_key_count(), 1234u);
    char key[5];
    ASSERT_EQ(velko_smc_key_at(0, key), 0);
    EXPECT_STREQ(key, "#KEY");
}

TEST_F(CvelkoEmulator, LongValuesAreReadAsTheirFirst32Bytes) {
    std::string hex;
    // Byte i has the value i, written as two hex digits, so the loop below can tell that the first
    // 32 bytes were kept and in order.
    for (int i = 0; i < 40; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", i);
        hex += b;
    }
    machine(R"({"keys": [{"key": "RPlt", "type": "ch8*", "bytes": ")" + hex + R"("}]})");
    SMCValue v;
    ASSERT_EQ(velko_smc_read("RPlt", &v), 0);
    // The reported size is what was delivered, not the 40 bytes the key has in the file.
    EXPECT_EQ(v.size, 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(v.bytes[i], i);
    EXPECT_TRUE(std::isnan(velko_smc_decode(&v)));
    // A write cannot carry more than 32 bytes, whatever the key's size.
    std::uint8_t forty[40] = {};
    EXPECT_EQ(velko_smc_write("RPlt", forty, 40), -3);
}

TEST_F(CvelkoEmulator, ThreeCharacterKeyIsTheKeyFollowedByASpace) {
    machine(R"({"keys": [{"key": "B0C ", "type": "ui8 ", "bytes": "07"}]})");
    SMCValue v;
    // The short name is padded before the lookup, and the record returns the padded form.
    ASSERT_EQ(velko_smc_read("B0C", &v), 0);
    EXPECT_STREQ(v.key, "B0C ");
    EXPECT_EQ(velko_smc_decode(&v), 7);
}

TEST_F(CvelkoEmulator, WriteStoresBytesInTheFile) {
    const fs::path file = fixtureMachine("apple-silicon-laptop-two-fans.json");
    const auto target = floatBytes(2500.0f);
    ASSERT_EQ(velko_smc_write("F1Tg", target.data(), 4), 0);
    EXPECT_EQ(readNumber("F1Tg"), 2500.0);

    // Parses the file itself, so a value held just in memory would not pass.
    const auto doc = nlohmann::json::parse(readText(file));
    EXPECT_TRUE(doc.contains("machine"));  // other fields survive a save
    ASSERT_EQ(doc["keys"].size(), 39u);
    const auto& entry = doc["keys"][12];
    EXPECT_EQ(entry["key"].get<std::string>(), "F1Tg");
    EXPECT_EQ(entry["type"].get<std::string>(), "flt ");
    // 2500.0f is 0x451C4000, stored with its lowest byte first.
    EXPECT_EQ(entry["bytes"].get<std::string>(), "00401C45");
    EXPECT_EQ(doc["keys"][13]["key"].get<std::string>(), "FNum");  // order kept
}

TEST_F(CvelkoEmulator, WriteOfTheWrongSizeOrToAnUnknownKeyChangesNothing) {
    const fs::path file = fixtureMachine("apple-silicon-laptop-two-fans.json");
    const std::string before = readText(file);
    const std::uint8_t one[] = {1};
    // CHTE holds four bytes, and both a shorter and a longer write are turned down: the size has
    // to match exactly. An unknown key gives -1 instead of -3, as there is no size to compare
    // with.
    EXPECT_EQ(velko_smc_write("CHTE", one, 1), -3);
    const std::uint8_t five[] = {1, 0, 0, 0, 0};
    EXPECT_EQ(velko_smc_write("CHTE", five, 5), -3);
    EXPECT_EQ(velko_smc_write("ZZZZ", one, 1), -1);
    EXPECT_EQ(velko_smc_write(nullptr, one, 1), -1);
    EXPECT_EQ(velko_smc_write("ACLC", nullptr, 1), -1);
    // Compares the raw text, so even a rewrite with the same contents but other formatting would
    // count as a change.
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(readNumber("CHTE"), 0);
}

TEST_F(CvelkoEmulator, RefusedWritesAreCountedDownAcrossConnections) {
    // With "refuse" at 2, the first write fails and leaves 1, the second fails and leaves 0, and
    // the third goes through. The count is kept in the file, which is how it outlives the
    // reconnection in between.
    const fs::path file =
        machine(R"({"keys": [{"key": "F0Md", "type": "ui8 ", "bytes": "00", "refuse": 2}]})");
    const std::uint8_t manual[] = {1};
    EXPECT_EQ(velko_smc_write("F0Md", manual, 1), -2);
    EXPECT_EQ(readNumber("F0Md"), 0);
    velko_configure(nullptr, file.c_str());  // a fresh connection, as another process would have
    EXPECT_EQ(velko_smc_write("F0Md", manual, 1), -2);
    EXPECT_EQ(velko_smc_write("F0Md", manual, 1), 0);
    EXPECT_EQ(readNumber("F0Md"), 1);
    // A used-up counter is removed from the entry, not left at 0.
    EXPECT_FALSE(nlohmann::json::parse(readText(file))["keys"][0].contains("refuse"));
}

TEST_F(CvelkoEmulator, ManualFanReportsItsTargetAsItsSpeed) {
    fixtureMachine("apple-silicon-laptop-two-fans.json");
    EXPECT_EQ(readNumber("F0Ac"), 1203.5);
    const auto target = floatBytes(3200.0f);
    ASSERT_EQ(velko_smc_write("F0Tg", target.data(), 4), 0);
    EXPECT_EQ(readNumber("F0Ac"), 1203.5);  // automatic: the fan keeps its own speed
    const std::uint8_t manual[] = {1};
    ASSERT_EQ(velko_smc_write("F0Md", manual, 1), 0);
    // In manual mode F0Ac answers with the target written earlier, while its own stored value
    // stays as it was. That is why 1203.5 returns once the mode goes back to 0.
    EXPECT_EQ(readNumber("F0Ac"), 3200.0);
    EXPECT_EQ(readNumber("F1Ac"), 1312.25);  // the other fan is still automatic
    const std::uint8_t automatic[] = {0};
    ASSERT_EQ(velko_smc_write("F0Md", automatic, 1), 0);
    EXPECT_EQ(readNumber("F0Ac"), 1203.5);
}

TEST_F(CvelkoEmulator, ManualFanSpeedIsGivenInTheActualSpeedKeysOwnType) {
    machine(R"({"keys": [
        {"key": "F0Ac", "type": "fpe2", "bytes": "1770"},
        {"key": "F0Md", "type": "ui8 ", "bytes": "01"},
        {"key": "F0Tg", "type": "flt ", "bytes": "0000FA44"}]})");  // 2000.0
    SMCValue v;
    ASSERT_EQ(velko_smc_read("F0Ac", &v), 0);
    EXPECT_STREQ(v.type, "fpe2");
    ASSERT_EQ(v.size, 2u);
    // The target 2000.0 is a float, but F0Ac is fpe2, so it is converted: 2000 * 4 = 8000 =
    // 0x1F40. The stored bytes 1770 would have meant 1500.
    EXPECT_EQ(v.bytes[0], 0x1F);
    EXPECT_EQ(v.bytes[1], 0x40);
}

TEST_F(CvelkoEmulator, InvalidKeyFilesCannotBeOpened) {
    // Broken in turn: the JSON itself, a missing "keys", "keys" that is not an array, absent
    // bytes, an odd number of hex digits, a digit that is not hex, a key that is too long, an
    // empty key, a type that is not text, and a negative "refuse". One bad entry is enough to
    // reject the whole file.
    const char* files[] = {
        "not json",
        R"({"fans": []})",
        R"({"keys": {"key": "F0Ac"}})",
        R"({"keys": [{"key": "F0Ac", "type": "fpe2"}]})",
        R"({"keys": [{"key": "F0Ac", "type": "fpe2", "bytes": "177"}]})",
        R"({"keys": [{"key": "F0Ac", "type": "fpe2", "bytes": "17G0"}]})",
        R"({"keys": [{"key": "F0Acx", "type": "fpe2", "bytes": "1770"}]})",
        R"({"keys": [{"key": "", "type": "fpe2", "bytes": "1770"}]})",
        R"({"keys": [{"key": "F0Ac", "type": 3, "bytes": "1770"}]})",
        R"({"keys": [{"key": "F0Ac", "type": "fpe2", "bytes": "1770", "refuse": -1}]})",
    };
    for (const char* text : files) {
        machine(text);
        EXPECT_EQ(velko_smc_open(), -1) << text;
        // The count has no error code of its own, so a machine that cannot be opened reports 0
        // keys.
        EXPECT_EQ(velko_smc_key_count(), 0u) << text;
    }
}

TEST_F(CvelkoEmulator, OpenIsRetriedUntilTheFileAppears) {
    const fs::path file = folder.path() / "later.json";
    // Naming a file that does not exist yet is allowed; the failure appears at the first open or
    // read and is not remembered.
    velko_configure(nullptr, file.c_str());
    SMCValue v;
    EXPECT_EQ(velko_smc_open(), -1);
    EXPECT_EQ(velko_smc_read("TC0P", &v), -1);
    writeText(file, R"({"keys": [{"key": "TC0P", "type": "sp78", "bytes": "2A80"}]})");
    // The read opens the machine by itself, without a new velko_configure or velko_smc_open after
    // the file appears.
    ASSERT_EQ(velko_smc_read("TC0P", &v), 0);
    EXPECT_EQ(velko_smc_decode(&v), 42.5);
    EXPECT_EQ(velko_smc_open(), 0);
}

TEST_F(CvelkoEmulator, AFileBrokenAfterOpeningFailsCallsUntilMended) {
    const fs::path file =
        machine(R"({"keys": [{"key": "TC0P", "type": "sp78", "bytes": "2A80"}]})");
    ASSERT_EQ(velko_smc_open(), 0);
    writeText(file, "{");
    // The file is consulted again after opening, so the old value is not served from memory while
    // the file is unreadable.
    EXPECT_TRUE(std::isnan(readNumber("TC0P")));
    writeText(file, R"({"keys": [{"key": "TC0P", "type": "sp78", "bytes": "2B00"}]})");
    // 0x2B00 is 11008, and 11008 / 256 = 43, so this is the new content and not the 42.5 read from
    // the first version.
    EXPECT_EQ(readNumber("TC0P"), 43.0);
}

TEST(CvelkoNoSmc, EveryFunctionFailsWithoutAnSmc) {
    velko_configure(nullptr, nullptr);
    SMCValue v{};
    // Filled beforehand so the last check can show that a failed lookup leaves the caller's buffer
    // alone.
    char key[5] = "xxxx";
    const std::uint8_t one[] = {1};
    EXPECT_EQ(velko_smc_open(), -1);
    EXPECT_EQ(velko_smc_read("TC0P", &v), -1);
    EXPECT_EQ(velko_smc_write("F0Md", one, 1), -1);
    EXPECT_EQ(velko_smc_key_count(), 0u);
    EXPECT_EQ(velko_smc_key_at(0, key), -1);
    EXPECT_STREQ(key, "xxxx");
}

// ---- one machine shared by separate processes ----

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    // _exit skips destructors and exit handlers. With a normal return the child would carry on
    // through the test and delete the temporary folder its parent is still using.
    if (pid == 0) ::_exit(body());
    int status = 0;
    // -1 stands for a failed fork, a failed wait or a child ended by a signal. It cannot be
    // mistaken for an exit status, which lies between 0 and 255.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(CvelkoEmulator, SeparateProcessesSeeEachOthersWrites) {
    const fs::path file = fixtureMachine("apple-silicon-laptop-two-fans.json");
    ASSERT_EQ(readNumber("F0Tg"), 1200.0);

    // The child opens a connection of its own, as the helper would.
    const int written = inChild([&] {
        velko_configure(nullptr, file.c_str());
        const auto target = floatBytes(4000.0f);
        const std::uint8_t manual[] = {1};
        // The child reports through its exit status, because a gtest failure recorded in its copy
        // of the process would not reach the parent.
        return velko_smc_write("F0Tg", target.data(), 4) == 0 &&
                       velko_smc_write("F0Md", manual, 1) == 0
                   ? 0
                   : 1;
    });
    ASSERT_EQ(written, 0);
    EXPECT_EQ(readNumber("F0Tg"), 4000.0);
    // The parent did not reconfigure, yet it sees both of the child's writes: F0Ac equals the
    // target only because F0Md is now 1.
    EXPECT_EQ(readNumber("F0Ac"), 4000.0);

    const auto target = floatBytes(4444.0f);
    ASSERT_EQ(velko_smc_write("F1Tg", target.data(), 4), 0);
    // This child keeps the connection it inherited and must still see the new value.
    EXPECT_EQ(inChild([] { return readNumber("F1Tg") == 4444.0 ? 0 : 1; }), 0);
}

TEST_F(CvelkoEmulator, ConcurrentWritersFromTwoProcessesLoseNothing) {
    const fs::path file = fixtureMachine("apple-silicon-laptop-two-fans.json");
    constexpr int kWrites = 150;
    // Forked by hand instead of through inChild, which waits for the child at once; here both
    // processes have to write at the same time.
    const pid_t child = ::fork();
    if (child == 0) {
        velko_configure(nullptr, file.c_str());
        int failures = 0;
        for (int i = 1; i <= kWrites; ++i) {
            const auto b = floatBytes(static_cast<float>(1000 + i));
            // Adds 1 for each failed write. The sum decides the exit status below.
            failures += velko_smc_write("F0Tg", b.data(), 4) != 0;
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int failures = 0;
    for (int i = 1; i <= kWrites; ++i) {
        const auto b = floatBytes(static_cast<float>(5000 + i));
        failures += velko_smc_write("F1Tg", b.data(), 4) != 0;
    }
    int status = 0;
    // Waits for the child before looking at the results, so both writers have finished when the
    // values are compared.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, 0);
    // The two writers use different keys in the same file. If one saved an outdated copy over the
    // other's last write, 1150 or 5150 would be missing here.
    EXPECT_EQ(readNumber("F0Tg"), 1000.0 + kWrites);
    EXPECT_EQ(readNumber("F1Tg"), 5000.0 + kWrites);
    EXPECT_EQ(velko_smc_key_count(), 39u);
    // No temporary files are left behind.
    int entries = 0;
    // The key file is the single entry expected in the folder.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
