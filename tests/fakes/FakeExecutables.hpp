#pragma once
// Process images set by the test, per pid; a pid left unset has gone.
//
//   auto images = std::make_shared<fakes::FakeExecutables>();
//   images->architectures[42] = {"x86_64", true};
//   platform::ScopedSystem fake{[&](platform::System& s) { s.executables = images; }};

#include <map>

#include "platform/Executables.hpp"

namespace velko::fakes {

class FakeExecutables final : public platform::Executables {
public:
    std::map<int32_t, platform::ProcessArchitecture> architectures;
    std::map<int32_t, platform::MemoryHistory> memory;
    bool isAppleSilicon = true;

    std::optional<platform::ProcessArchitecture> processArchitecture(int32_t pid) override {
        auto it = architectures.find(pid);
        if (it == architectures.end()) return std::nullopt;
        return it->second;
    }
    std::optional<platform::MemoryHistory> memoryHistory(int32_t pid) override {
        auto it = memory.find(pid);
        if (it == memory.end()) return std::nullopt;
        return it->second;
    }
    bool appleSilicon() override { return isAppleSilicon; }
};

}  // namespace velko::fakes
