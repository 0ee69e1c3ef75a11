#include "velko/ProgramSetup.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cvelko/velko.h"
#include "platform/System.hpp"
#include "velko/HelperClient.hpp"

namespace velko {
namespace {

// The XDG data folders, the user's first: $XDG_DATA_HOME (default ~/.local/share), then
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share). Relative entries are ignored.
std::vector<std::string> dataDirs() {
    std::vector<std::string> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home == '/') {
        dirs.push_back(home);
    } else if (const char* user = std::getenv("HOME"); user && *user == '/') {
        dirs.push_back(std::string(user) + "/.local/share");
    }
    const char* system = std::getenv("XDG_DATA_DIRS");
    std::string list = system && *system ? system : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/' &&
            std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(dir);
        start = end + 1;
    }
    return dirs;
}

}  // namespace

void configureFromEnvironment() {
    // The process sampler keeps the files of sampled processes open between ticks, as
    // far as the descriptor limit allows: take the whole of what we may have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 65536));
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    platform::HostPaths paths;
    if (const char* proc = std::getenv("VELKO_PROC_ROOT"); proc && *proc) paths.proc = proc;
    if (const char* sys = std::getenv("VELKO_SYS_ROOT"); sys && *sys) paths.sys = sys;
    if (const char* var = std::getenv("VELKO_VAR_ROOT"); var && *var) paths.var = var;
    paths.dataDirs = dataDirs();
    // The service manager's unit search path, colon-separated, in place of its own.
    if (const char* units = std::getenv("VELKO_UNIT_PATH"); units && *units) {
        paths.unitDirs.clear();
        std::string_view rest = units;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && dir.front() == '/') paths.unitDirs.emplace_back(dir);
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value && *value) {
            paths.messagesLocale = value;
            break;
        }
    }
    const char* emulator = std::getenv("VELKO_SMC_EMULATOR");
    if (emulator && !*emulator) emulator = nullptr;
    velko_configure(paths.sys.c_str(), emulator);
    // The helper the readers ask for what this process may not read itself.
    if (const char* socket = std::getenv("VELKO_HELPER_SOCKET"); socket && *socket)
        HelperClient::setReaderSocket(socket);
    platform::install(platform::makeHostSystem(paths));
}

}  // namespace velko
