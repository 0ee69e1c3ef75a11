/*
 * Picks the home and per-user data directories: an unset or empty HOME falls back to the user
 * database, then "/", and a relative XDG_DATA_HOME is ignored.
 */
#include "velko/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velko::paths {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string userDataDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::string(xdg) + "/velko";
    }
    return homeDirectory() + "/.local/share/velko";
}

}  // namespace velko::paths
