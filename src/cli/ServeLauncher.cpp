// velko serve in the everyday program: the server is a program of its own (velko-serve,
// the same commands plus the HTTP library and the TLS stack under it), so that every
// other command starts without loading them. This command hands the whole command line
// over to it in the same process.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Command.hpp"

namespace velko::cli {
namespace {

// Next to this program (the build folder, or an install that keeps them together),
// then where the install puts it.
std::vector<std::string> candidates() {
    std::vector<std::string> out;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back((self.parent_path() / "velko-serve").string());
    out.emplace_back(VELKO_LIBEXEC_DIR "/velko-serve");
    return out;
}

[[noreturn]] void handOver(char** argv) {
    std::string tried;
    for (const auto& path : candidates()) {
        ::execv(path.c_str(), argv);
        tried += (tried.empty() ? "" : ", ") + path + " (" + std::strerror(errno) + ")";
    }
    std::cerr << "velko serve: cannot start the server program velko-serve: tried " << tried
              << '\n';
    std::exit(1);
}

// The command is the first word that is not one of the global flags; "serve" and
// everything after it, --help included, are the server program's to read.
static EarlyHandler early{[](int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!word.empty() && word.front() == '-') continue;
        if (word == "serve") handOver(argv);
        return;
    }
}};

// Listed with the other commands in the program's help.
static Registrar reg{
    1060, [](CLI::App& root, Context&) {
        root.add_subcommand("serve", "Serve Prometheus metrics, the JSON API and a live web page")
            ->prefix_command();
    }};

}  // namespace
}  // namespace velko::cli
