#pragma once
// Default locations of Velko's files on this platform. Every one can be overridden
// by the caller (helper flags, library parameters).

#include <string>

namespace velko::paths {

// The helper's listening socket.
inline constexpr const char* helperSocket = "/var/run/com.velko.helper.sock";
// Where the helper executable is installed.
inline constexpr const char* helperInstallPath = "/usr/local/libexec/velko/com.velko.helper";
// The helper's allow-list of client executables.
inline constexpr const char* helperAllowedFile = "/etc/velko/helper-allowed";
// The helper's charge settings file.
inline constexpr const char* chargeFile = "/var/lib/velko/charge.json";

// The current user's data folder: $XDG_DATA_HOME/velko, else ~/.local/share/velko
// (home from $HOME, else the user database). Holds history.sqlite, app.sock, hooks.log.
std::string userDataDirectory();

// The current user's home folder ($HOME, else the user database).
std::string homeDirectory();

}  // namespace velko::paths
