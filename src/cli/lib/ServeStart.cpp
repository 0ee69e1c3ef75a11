/*
 * Settles what must be known before the server starts and words the lines logged at start and
 * stop. The checks stop at the first problem and hand back text instead of throwing, so the caller
 * has to look at the problem before using the address or token. The option checks only look at
 * whether a token file was named; reading it and judging its content is a separate call.
 */
#include "ServeStart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "Checks.hpp"
#include "FileText.hpp"

namespace velko::cli {
namespace {

// A token is a line of a few dozen characters; the file may hold little more.
constexpr size_t maxTokenFileBytes = 4096;

}  // namespace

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
    // The parsed address decides this, not the text given. A loopback address passes with no
    // token, any other needs a token file or the explicit flag.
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
    // A small regular file only: a pipe in its place must not hold up the start, nor a
    // device fill the memory.
    errno = 0;
    auto text = toolbox::readRegularFile(path, maxTokenFileBytes);
    // The wording relies on errno having been zeroed before the read: if it is still 0, no system
    // call failed and the file was refused for its kind or size, which stat then tells apart.
    if (!text) {
        struct stat st {};
        const bool there = errno == 0 && ::stat(path.c_str(), &st) == 0;
        out.problem = "cannot read the token file " + path + ": " +
                      (!there ? std::string(std::strerror(errno))
                       : !S_ISREG(st.st_mode)
                           ? std::string("it is not a regular file")
                           : "it is larger than " + std::to_string(maxTokenFileBytes) + " bytes");
        return out;
    }
    out.token = std::move(*text);
    if (auto problem = tokenProblem(out.token, path)) {
        out.token.clear();
        out.problem = std::move(problem);
        return out;
    }
    // Any permission bit for group or others counts: 0640 warns, 0600 does not. The token stays
    // usable, and a failing stat only drops the warning.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
        out.warning = "warning: the token file " + path + " can be read by other users";
    return out;
}

std::string startedLine(const serve::ListenAddress& address, double interval,
                        const std::string& dbPath, bool tokenRequired) {
    // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
    // from the port's.
    const std::string shown =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", interval);
    return "started: listening on http://" + shown + ":" + std::to_string(address.port) +
           ", sampling every " + seconds + " s, history " + dbPath +
           (tokenRequired ? ", bearer token required" : "");
}

std::string stoppedLine(int signal) {
    // Any signal but SIGTERM and SIGINT is reported as SIGHUP, so pass only these three.
    return std::string("stopped on ") + (signal == SIGTERM  ? "SIGTERM"
                                         : signal == SIGINT ? "SIGINT"
                                                            : "SIGHUP");
}

}  // namespace velko::cli
