#pragma once
// Who published a Flatpak app or a snap, from what their installations keep on disk:
// the developer an app's AppStream metadata names, and the publisher account snapd's
// assertions name for a snap. Public for tests.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velko::platform::linux {

// The developer an AppStream metainfo document names: <developer><name> or the older
// <developer_name>, the untranslated one; entities undone. Nothing when it names none.
std::optional<std::string> appStreamDeveloper(std::string_view xml);

// The headers of a snapd assertion (the "key: value" lines before its first blank line).
std::unordered_map<std::string, std::string> assertionHeaders(std::string_view text);

// The publishers of the Flatpak apps and snaps installed under the given roots, each
// looked up once. Not thread-safe: the owner locks.
class Publishers {
public:
    // `flatpakRoots`: Flatpak installations ("/var/lib/flatpak"); `var`: where snapd
    // keeps its state ("/var" → /var/lib/snapd).
    Publishers(std::vector<std::string> flatpakRoots, std::string var)
        : flatpakRoots_(std::move(flatpakRoots)), var_(std::move(var)) {}

    // The publisher of the file at `path` when it is a Flatpak app's or a snap's (its
    // program, its exported desktop entry, its installation); "" otherwise.
    std::string of(const std::string& path);

    std::string flatpak(const std::string& appId);
    std::string snap(const std::string& name);

private:
    std::string readFlatpak(const std::string& appId) const;
    std::string readSnap(const std::string& name) const;
    std::vector<std::string> flatpakRoots_;
    std::string var_;
    std::unordered_map<std::string, std::string> flatpaks_, snaps_;
};

}  // namespace velko::platform::linux
