#include "Log.hpp"

#include <unistd.h>

#include <string>

namespace velko::helper {

void log(std::string_view message) {
    std::string line = "[velko-helper] ";
    line.append(message);
    line.push_back('\n');
    // One write keeps concurrent log lines from interleaving.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace velko::helper
