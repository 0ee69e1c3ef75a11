#pragma once
// Helpers shared by the files of the agents unit; not part of the public interface.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::agents {

// The user's home folder when `home` is "", else `home`.
std::string homeOr(const std::string& home);

// The last component of a path ("" for ""; trailing slashes ignored).
std::string lastPathComponent(std::string_view path);

// The start of the local calendar day holding `now`, with its date.
struct LocalDay {
    Instant start = 0;
    int year = 0;
    int month = 0;    // 1-12
    int day = 0;      // 1-31
    std::string key;  // "YYYY-MM-DD"
};
LocalDay localDay(Instant now);

// An internet date-time ("2025-03-07T09:15:02.123Z", "…+02:00"). With
// `fraction` the seconds must carry a fractional part; without, they must not.
std::optional<Instant> parseInternetDate(std::string_view text, bool fraction);

// First letter of each space-separated word upper case, the rest lower case.
std::string capitalized(std::string_view text);

}  // namespace velko::agents

namespace velko::agents {

using Headers = std::vector<std::pair<std::string, std::string>>;

// GETs `url` and gives its body when the answer is HTTP status 200 with a JSON
// object as body; nothing on any other outcome. Only HTTPS is used, apart from
// plain HTTP to a loopback host when `allowLoopbackHttp`; redirects are not followed.
std::optional<nlohmann::json> fetchJsonObject(const std::string& url, const Headers& headers,
                                              double timeoutSeconds, bool allowLoopbackHttp);

// The keychain item's password for `service`, trimmed; nothing when absent or empty.
std::optional<std::string> keychainPassword(const std::string& service);

struct ClaudeCredential {
    std::string token;
    std::string plan;
};

// The signed-in Claude Code token and plan, from the process-wide cache while it
// has more than a minute left, else from the keychain item (or the client's
// credentials file where there is no keychain item).
std::optional<ClaudeCredential> claudeToken(bool forceReload, const std::string& credentialsFile);

// Empties the credential cache (for tests that sign in and out).
void resetClaudeCredentialCache();

}  // namespace velko::agents
