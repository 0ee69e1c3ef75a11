#pragma once
// Desktop applications as the XDG desktop entries of the data folders describe them,
// and what sandboxes say of the processes they hold. Pure parsers, public for tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::linux {

// What one desktop entry says of its application.
struct DesktopEntry {
    std::string id;    // the desktop file id: "org.mozilla.firefox"
    std::string file;  // the desktop file
    std::string name;  // Name, in the messages language where the entry has it
    // The program that Exec (or TryExec) starts, past wrappers: an absolute path or a
    // bare name to find on the search path; "" when it is an interpreter or unreadable.
    std::string program;
    std::string tryExec;
    std::string wmClass;     // StartupWMClass, lower-cased
    std::string flatpakApp;  // the app id of "flatpak run ID"
    bool noDisplay = false;
    bool operator==(const DesktopEntry&) const = default;
};

// The entry of a desktop file's text: the [Desktop Entry] group of an Application that
// is not Hidden. `locale` is the messages language ("de_DE.UTF-8@euro", "" for none).
// Nothing for anything else, a missing Name, or lines that are not key=value.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, const std::string& id,
                                              const std::string& file, const std::string& locale);

// The words of an Exec line, quoting and escapes undone and field codes dropped;
// nothing when the quoting is broken.
std::optional<std::vector<std::string>> execWords(std::string_view exec);

// The program a command line starts, past `env`, `sh -c` and the like (see
// DesktopEntry::program); `flatpakApp` receives the id of a `flatpak run`.
std::string launchedProgram(const std::vector<std::string>& words, std::string* flatpakApp);

// The app id of a sandbox's .flatpak-info ("[Application] name="); nothing when the
// text is not an ini file or the id is not a valid application id.
std::optional<std::string> flatpakAppId(std::string_view info);

// A valid reverse-DNS application id ("org.gimp.GIMP").
bool validAppId(std::string_view id);

// The snap an executable path lies in ("/snap/spotify/72/usr/bin/spotify" → "spotify").
std::optional<std::string> snapOfPath(std::string_view path);
// A valid snap name (lower-case letters, digits, single hyphens).
bool validSnapName(std::string_view name);

// The AppImage a process was started from: the APPIMAGE entry of its environment
// (NUL-separated), when it is an absolute path free of control characters.
std::optional<std::string> appImageOf(std::string_view environ);
// What an AppImage is called after its file name ("Obsidian-1.4.16.AppImage" → "Obsidian").
std::string appImageName(std::string_view path);

}  // namespace velko::platform::linux
