// The parsers of other programs' outputs. The first byte picks the parser; the rest
// is the output (two outputs, where a parser takes two, split at the first NUL).

#include <cstdint>
#include <string_view>

#include "velko/Bluetooth.hpp"
#include "velko/Docker.hpp"
#include "velko/Homebrew.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/Queries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velko;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = text.find('\0');
    const std::string_view first = text.substr(0, nul);
    const std::string_view second =
        nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    switch (data[0] % 10) {
        case 0:
            (void)Docker::parseContainers(first, second);
            break;
        case 1:
            (void)Docker::parseDiskUse(text);
            break;
        case 2:
            (void)Docker::parseSize(text);
            break;
        case 3:
            (void)Homebrew::parseOutdated(text);
            break;
        case 4: {
            Homebrew::InstalledContext context;
            context.prefix = "/opt/homebrew";
            context.outdated = Homebrew::parseOutdated(second);
            (void)Homebrew::parseInstalled(first, context);
            break;
        }
        case 5:
            (void)Homebrew::parseServices(text);
            break;
        case 6:
            (void)Homebrew::parseCleanup(text);
            break;
        case 7:
            (void)BluetoothReader::parseReport(text);
            break;
        case 8:
            (void)Queries::parseAssertions(text);
            (void)Queries::parseInhibitors(text);
            break;
        case 9:
            (void)NetTopReader::parse(text);
            break;
    }
    return 0;
}
