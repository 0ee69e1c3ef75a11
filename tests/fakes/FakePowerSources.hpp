#pragma once
// Power-source descriptions set by the test.

#include "platform/PowerSources.hpp"

namespace velko::fakes {

class FakePowerSources final : public platform::PowerSources {
public:
    std::vector<nlohmann::json> list;
    std::string providing = "AC Power";

    std::vector<nlohmann::json> descriptions() override { return list; }
    std::string providingSource() override { return providing; }
};

}  // namespace velko::fakes
