#pragma once
// Containers, disk use and container actions through the Docker command-line client.
// Stateless: every call runs the client and reads its one-JSON-object-per-line output.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Record.hpp"

namespace velko {

// One container; identified by `id`.
struct Container {
    std::string id;
    std::string name;
    std::string image;
    std::string status;        // the client's human status ("Up 2 hours")
    std::string state;         // "running", "exited", …
    std::string ports;         // as the client prints them
    std::string project;       // Compose project, "" when none
    double cpu = 0;            // percent
    uint64_t memory = 0;       // bytes in use
    uint64_t memoryLimit = 0;  // bytes
    double memoryPercent = 0;

    bool operator==(const Container&) const = default;
};

// One row of the client's disk-usage summary; identified by `type`.
struct DockerDiskUse {
    std::string type;  // "Images", "Containers", "Local Volumes", "Build Cache"
    int64_t total = 0;
    int64_t active = 0;
    std::string size;         // as printed, e.g. "1.944GB"
    std::string reclaimable;  // as printed, e.g. "512MB (26%)"

    bool operator==(const DockerDiskUse&) const = default;
};

VELKO_JSON(Container);
VELKO_JSON(DockerDiskUse);

namespace Docker {

// The container verbs `action` accepts.
const std::vector<std::string>& actions();

// The client can be found on the shell runner's search path.
bool available();
// Every container (running or not) in the client's listing order, with live figures
// for the running ones. Empty when the client or its engine cannot be reached.
std::vector<Container> containers();
// Containers and disk use together with the verdict on the client: `available` is
// false, and `reason` says why in a sentence, when the client is not installed, its
// engine does not answer (the client's own words) or it timed out.
struct Listing {
    bool available = true;
    std::string reason;
    std::vector<Container> containers;
    std::vector<DockerDiskUse> diskUse;
};
// `velko docker --json`'s document: "available", "containers", "diskUse", and "reason"
// only when the client could not be read.
void to_json(nlohmann::json& j, const Listing& l);
Listing listing();
// The disk-usage summary in the client's order; empty when unreachable.
std::vector<DockerDiskUse> diskUse();
// Runs `docker VERB TARGET` (two separate arguments, no shell); true when the client
// succeeds. A verb outside `actions()`, or an empty target or one that begins with "-"
// (which the client would read as an option), is refused without running anything.
bool action(const std::string& verb, const std::string& target);

// The names of the containers an engine's client knows (running or not), by full id,
// from `CLIENT ps -a --no-trunc` ("docker", or "podman", which takes the same words);
// a container of several names goes by its first. Empty when the client is missing or
// its engine does not answer within `timeout` seconds.
std::map<std::string, std::string> containerNames(const std::string& client, double timeout);
// The same from the client's "ID<TAB>NAMES" lines; ids that are not hexadecimal and
// names that hold control characters are dropped.
std::map<std::string, std::string> parseContainerNames(std::string_view text);

// The JSON objects of a JSON-lines text, in order; blank lines, lines that do not
// parse and values that are not objects are dropped.
std::vector<nlohmann::json> jsonLines(std::string_view text);
// Containers from the listing and statistics outputs of the client.
std::vector<Container> parseContainers(std::string_view listing, std::string_view stats);
// Disk-usage rows from the client's output.
std::vector<DockerDiskUse> parseDiskUse(std::string_view text);
// A size as the client prints it ("12.5MiB", "1.2kB", "512") in bytes, truncated;
// 0 for anything that is not a size.
uint64_t parseSize(std::string_view text);
// The Compose project named in a comma-separated label list; "" when none.
std::string composeProject(std::string_view labels);

}  // namespace Docker
}  // namespace velko

VELKO_HASH(velko::Container);
VELKO_HASH(velko::DockerDiskUse);
