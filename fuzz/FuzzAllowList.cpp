// The helper's allow-list file: any bytes, line by line.

#include <cstdint>
#include <string>
#include <string_view>

#include "AllowList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velko::helper;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t warnings = 0;
    const auto paths = AllowList::parse(text, [&](const std::string&) { ++warnings; });
    for (const auto& path : paths) {
        // A kept path is trimmed, one line, valid UTF-8 and without a carriage return.
        if (path.empty() || path.find_first_of("\n\r") != std::string::npos ||
            path.front() == ' ' || path.front() == '\t' || !AllowList::isValidUtf8(path))
            __builtin_trap();
    }
    (void)AllowList::joined(paths);
    return 0;
}
