#pragma once
// What the service manager's unit files say of a unit: its Description, read from the
// unit search path the way the manager finds the file. Public for tests.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velko::platform::linux {

// Whether `name` is 1 to 255 of the characters the service manager allows in unit
// names ('\' starts its escapes).
bool plainUnitName(std::string_view name);

// The Description of the [Unit] section of a unit file's text (the last assignment
// wins, continued lines joined), with the specifiers that name the unit (%n %N %p %P
// %i %I %%) filled in for `unit`. Nothing when the file sets none, or sets an empty
// one or one with control characters.
std::optional<std::string> unitDescription(std::string_view text, std::string_view unit);

// The Descriptions of units by name, each unit's file read once.
class UnitDescriptions {
public:
    explicit UnitDescriptions(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
    // The Description of the unit ("getty@tty1.service" is described by its own file,
    // else by its template "getty@.service"); nothing when no file describes it or
    // the name is not a plain unit name. Not thread-safe: the owner locks.
    const std::optional<std::string>& of(const std::string& unit);

private:
    std::optional<std::string> read(const std::string& unit) const;
    std::vector<std::string> dirs_;
    std::unordered_map<std::string, std::optional<std::string>> known_;
};

}  // namespace velko::platform::linux
