#pragma once
// Settable mounted-volume list.

#include "platform/Volumes.hpp"

namespace velko::fakes {

class FakeVolumes final : public platform::Volumes {
public:
    std::optional<std::vector<std::optional<platform::VolumeResources>>> list =
        std::vector<std::optional<platform::VolumeResources>>{};
    int queries = 0;
    std::optional<std::vector<std::optional<platform::VolumeResources>>> mounted() override {
        ++queries;
        return list;
    }
};

}  // namespace velko::fakes
