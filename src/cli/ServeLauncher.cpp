// velko serve in the everyday program: the server is a program of its own (velko-serve,
// the same commands plus the HTTP library and the TLS stack under it), so that every
// other command starts without loading them. This command hands the whole command line
// over to it in the same process.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Command.hpp"
#include "ServeLaunch.hpp"

namespace velko::cli {
namespace {

[[noreturn]] void handOver(char** argv) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::pair<std::string, std::string>> tries;
    for (const auto& path :
         serverCandidates(ec ? std::string() : self.string(), VELKO_LIBEXEC_DIR)) {
        ::execv(path.c_str(), argv);
        tries.emplace_back(path, std::strerror(errno));
    }
    std::cerr << "velko serve: cannot start the server program velko-serve: " << triedText(tries)
              << '\n';
    std::exit(1);
}

static EarlyHandler early{[](int argc, char** argv) {
    if (isServeCommandLine(std::vector<std::string_view>(argv + std::min(argc, 1), argv + argc)))
        handOver(argv);
}};

// Listed with the other commands in the program's help.
static Registrar reg{
    1060, [](CLI::App& root, Context&) {
        root.add_subcommand("serve", "Serve Prometheus metrics, the JSON API and a live web page")
            ->prefix_command();
    }};

}  // namespace
}  // namespace velko::cli
