#pragma once
// Descriptors of processes: listening ports, established connections, open files.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velko/Record.hpp"

namespace velko {

// One listening TCP socket.
struct ListeningPort {
    int port = 0;
    std::string address;  // "*" for the wildcard addresses
    int32_t pid = 0;
    std::string processName;
    bool isLocalOnly = false;
    bool ownerKnown = true;  // false when the holder could not be read (pid 0, no name)

    // e.g. "812-3000-*"
    std::string id() const;
    bool operator==(const ListeningPort&) const = default;
};

// One open regular file.
struct OpenFile {
    int32_t pid = 0;
    std::string processName;
    std::string path;
    bool operator==(const OpenFile&) const = default;
};

struct FDSummary {
    std::vector<ListeningPort> listening;  // deduplicated, by port ascending (stable)
    std::map<int32_t, int> connections;    // established TCP sockets per pid
    std::vector<OpenFile> files;           // process order, then descriptor order
    bool operator==(const FDSummary&) const = default;
};

VELKO_JSON(ListeningPort);
VELKO_JSON(OpenFile);
void to_json(nlohmann::json& j, const FDSummary& s);

namespace FDReader {

// Walks the descriptors of each (pid, name). `files` asks for open files, `sockets`
// for listening ports and connection counts; only the kinds asked for are queried.
FDSummary scan(const std::vector<std::pair<int32_t, std::string>>& pids, bool files, bool sockets);

// The listening ports of `pids` as `scan` finds them, plus every other listener the system
// shows (on Linux an ordinary user cannot read other users' descriptors, while the TCP
// tables are open to all): their holders come from the helper when it runs, and are
// marked unknown (`ownerKnown` false) when nobody can say. Without `connections` the
// established connections are not counted (the system's table of them is the costly one).
FDSummary scanEveryListener(const std::vector<std::pair<int32_t, std::string>>& pids,
                            bool connections = true);

// Those of `pids` that hold a listening TCP socket, in the order given.
std::vector<int32_t> listenerHolders(const std::vector<int32_t>& pids);

// The open files of `pids` as `scan` lists them, without process names.
std::vector<OpenFile> openFiles(const std::vector<int32_t>& pids);

// A process holding a socket, by the socket's inode.
struct SocketHolder {
    uint64_t inode = 0;
    int32_t pid = 0;
    std::string name;  // the kernel's short name of the process
};

// The first process found holding each of `inodes`, in the order the process table
// lists them; inodes nobody holds are left out. Stops as soon as every one is found.
std::vector<SocketHolder> socketHolders(std::unordered_set<uint64_t> inodes);

}  // namespace FDReader
}  // namespace velko

VELKO_HASH(velko::ListeningPort);
VELKO_HASH(velko::OpenFile);
