/*
 * Asks the platform's kernel interface for named values. A text that is empty or starts with a NUL
 * counts as no value, so a returned string is never empty.
 */
#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::Sysctl {

std::optional<int64_t> integer(const std::string& name) {
    return platform::system().kernel->intValue(name);
}

std::optional<std::string> string(const std::string& name) {
    auto v = platform::system().kernel->stringValue(name);
    if (!v || v->empty()) return std::nullopt;
    // The value ends at its first NUL.
    auto nul = v->find('\0');
    if (nul != std::string::npos) v->resize(nul);
    // Cutting at the NUL can leave nothing, hence the second check.
    if (v->empty()) return std::nullopt;
    return v;
}

Instant bootTime() { return static_cast<Instant>(platform::system().kernel->bootTime()); }

}  // namespace velko::Sysctl
