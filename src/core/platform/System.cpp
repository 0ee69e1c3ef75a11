#include "platform/System.hpp"

#include <mutex>
#include <utility>

namespace velko::platform {
namespace {

std::once_flag defaultOnce;
System& current() {
    static System instance;
    return instance;
}

}  // namespace

System& system() {
    std::call_once(defaultOnce, [] {
        if (!current().clock) current() = makeHostSystem(HostPaths{});
    });
    return current();
}

void install(System replacement) {
    std::call_once(defaultOnce, [] {});
    current() = std::move(replacement);
}

ScopedSystem::ScopedSystem(const std::function<void(System&)>& edit) : previous_(system()) {
    System next = previous_;
    edit(next);
    current() = std::move(next);
}

ScopedSystem::ScopedSystem(System replacement) : previous_(system()) {
    current() = std::move(replacement);
}

ScopedSystem::~ScopedSystem() { current() = std::move(previous_); }

}  // namespace velko::platform
