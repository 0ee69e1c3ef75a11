#pragma once
// Developer tools: projects, dev servers and terminals (ProjectTracker), Docker,
// Homebrew, and which apps hold files open on each volume (OpenFilesScanner).

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velko/Docker.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/Homebrew.hpp"
#include "velko/Models.hpp"
#include "velko/ProjectTracker.hpp"
#include "velko/Record.hpp"

namespace velko {

// One volume and the files open on it, grouped by the app owning each process.
struct DiskFileUsage {
    VolumeInfo volume;
    std::map<std::string, std::vector<OpenFile>> apps;

    const std::string& id() const { return volume.path; }
    // Nothing is open on the volume.
    bool canEject() const { return apps.empty(); }
    bool operator==(const DiskFileUsage&) const = default;
};

VELKO_JSON(DiskFileUsage);

namespace OpenFilesScanner {

// One entry per volume, in the order of `volumes`. Every process's open files are read
// once; each file goes to the volume with the longest mount point containing it.
// `unlisted` are the mount points of the file systems that are not volumes (the
// kernel's, memory file systems): a file below one of them, and below no longer
// volume's mount point, is on no volume ("/proc/1/fd" does not keep "/" busy).
// Expensive: run on demand, off interactive threads.
std::vector<DiskFileUsage> scan(const std::vector<ProcessSample>& processes,
                                const std::vector<AppGroup>& apps,
                                const std::vector<VolumeInfo>& volumes,
                                const std::vector<std::string>& unlisted = {});

// The same over files already read (`FDReader::openFiles`): each file's process name is
// taken from `processes`, and the files of a process not among them are left out.
std::vector<DiskFileUsage> place(std::vector<OpenFile> files,
                                 const std::vector<ProcessSample>& processes,
                                 const std::vector<AppGroup>& apps,
                                 const std::vector<VolumeInfo>& volumes,
                                 const std::vector<std::string>& unlisted = {});

}  // namespace OpenFilesScanner
}  // namespace velko

VELKO_HASH(velko::DiskFileUsage);
