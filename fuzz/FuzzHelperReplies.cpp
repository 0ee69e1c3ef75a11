// What the app side reads from the helper and the helper from its settings file: the
// bounded parse, the strict record decoders and the tolerant usage reader.

#include <cstdint>
#include <string_view>

#include "velko/HelperClient.hpp"
#include "velko/Json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velko;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = json::parseBounded(text);
    if (!value) return 0;
    (void)HelperClient::parseUsage(*value);
    (void)HelperClient::resultMessage(*value);
    (void)HelperClient::hasNonFinite(*value);
    if (const auto config = HelperClient::decode<ChargeConfig>(*value)) {
        // What decodes encodes again and reads back the same.
        const auto again = HelperClient::decode<ChargeConfig>(HelperClient::encode(*config));
        if (HelperClient::encode(*config) && again != config) __builtin_trap();
    }
    (void)HelperClient::decode<ChargeState>(*value);
    if (value->is_object())
        for (const char* key : {"config", "state"})
            if (const auto it = value->find(key); it != value->end()) {
                (void)json::decode<ChargeConfig>(*it);
                (void)json::decode<ChargeState>(*it);
            }
    return 0;
}
