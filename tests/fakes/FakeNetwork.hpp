#pragma once
// Settable network configuration and counters.

#include "platform/Network.hpp"

namespace velko::fakes {

class FakeNetwork final : public platform::Network {
public:
    std::vector<platform::InterfaceCounters> counters;
    std::optional<std::string> primary;
    std::vector<platform::InterfaceName> names;
    std::vector<platform::InterfaceAddress> addressList;
    int interfaceQueries = 0;

    std::vector<platform::InterfaceCounters> interfaceList() override { return counters; }
    std::optional<std::string> primaryInterface() override { return primary; }
    std::vector<platform::InterfaceName> interfaces() override {
        ++interfaceQueries;
        return names;
    }
    std::vector<platform::InterfaceAddress> addresses() override { return addressList; }
};

}  // namespace velko::fakes
