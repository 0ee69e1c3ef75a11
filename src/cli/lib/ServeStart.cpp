#include "ServeStart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Checks.hpp"

namespace velko::cli {

ServeStartCheck checkServeOptions(const ServeOptions& options) {
    ServeStartCheck out;
    std::string error;
    auto address = serve::parseListen(options.listen, error);
    if (!address) {
        out.problem = error;
        return out;
    }
    if (options.topApps < 1) {
        out.problem = "--top-apps must be 1 or more";
        return out;
    }
    if (!address->loopback && options.tokenFile.empty() && !options.insecureListen) {
        out.problem = "listening on " + options.listen +
                      " lets other machines connect; give --token-file PATH (a bearer token) or, "
                      "to serve without one, --insecure-listen";
        return out;
    }
    out.address = std::move(address);
    return out;
}

TokenFile readTokenFile(const std::string& path) {
    TokenFile out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.problem = "cannot read the token file " + path + ": " + std::strerror(errno);
        return out;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    out.token = ss.str();
    if (auto problem = tokenProblem(out.token, path)) {
        out.token.clear();
        out.problem = std::move(problem);
        return out;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
        out.warning = "warning: the token file " + path + " can be read by other users";
    return out;
}

std::string startedLine(const serve::ListenAddress& address, double interval,
                        const std::string& dbPath, bool tokenRequired) {
    const std::string shown =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", interval);
    return "started: listening on http://" + shown + ":" + std::to_string(address.port) +
           ", sampling every " + seconds + " s, history " + dbPath +
           (tokenRequired ? ", bearer token required" : "");
}

std::string stoppedLine(int signal) {
    return std::string("stopped on ") + (signal == SIGTERM  ? "SIGTERM"
                                         : signal == SIGINT ? "SIGINT"
                                                            : "SIGHUP");
}

}  // namespace velko::cli
