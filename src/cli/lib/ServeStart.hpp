#pragma once
// velko serve before it serves: its options, the checks that refuse a start (an
// address that does not parse, no token for an address other machines can reach),
// the token file, and the lines it logs when it starts and stops.

#include <optional>
#include <string>

#include "velko/Serve.hpp"

namespace velko::cli {

struct ServeOptions {
    std::string listen = "127.0.0.1:" + std::to_string(serve::defaultPort);
    double interval = 1;
    std::string db;
    std::string tokenFile;
    bool insecureListen = false;
    int64_t topApps = 20;
};

// The address to listen on, or (in `problem`) why the options cannot start a server.
struct ServeStartCheck {
    std::optional<serve::ListenAddress> address;
    std::string problem;
};
ServeStartCheck checkServeOptions(const ServeOptions& options);

// The bearer token read from its file: trailing line ends and blanks taken off; the
// problem when it cannot be read or is not a usable token (see `tokenProblem`), and a
// warning when other users may read the file.
struct TokenFile {
    std::string token;
    std::optional<std::string> problem;
    std::optional<std::string> warning;
};
TokenFile readTokenFile(const std::string& path);

// "started: listening on http://[::1]:7137, sampling every 0.5 s, history PATH" and, with
// a token, ", bearer token required".
std::string startedLine(const serve::ListenAddress& address, double interval,
                        const std::string& dbPath, bool tokenRequired);
// "stopped on SIGTERM" (SIGINT, SIGHUP).
std::string stoppedLine(int signal);

}  // namespace velko::cli
