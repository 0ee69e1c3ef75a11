// A process's argument area as the kernel hands it over: count, path, padding, then
// the NUL-terminated arguments and environment.

#include <cstdint>
#include <string_view>

#include "ProcInfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)velko::ProcInfo::parseArgumentArea(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
