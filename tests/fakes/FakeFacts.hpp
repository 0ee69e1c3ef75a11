#pragma once
// Platform facts set by the test; the defaults are macOS's.

#include "platform/Facts.hpp"

namespace velko::fakes {

class FakeFacts final : public platform::Facts {
public:
    std::vector<std::string> prefixes{"/System/", "/usr/libexec/", "/usr/sbin/", "/sbin/", "/Library/Apple/"};
    uint32_t firstUser = 500;

    std::vector<std::string> systemExecutablePrefixes() override { return prefixes; }
    uint32_t firstUserId() override { return firstUser; }
};

}  // namespace velko::fakes
