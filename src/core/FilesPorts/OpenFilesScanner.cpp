/*
 * Sorts open files by the volume they lie on and, within it, by the app that holds them. scan has
 * the open files of the given processes read first; place takes a list already read, drops files
 * of processes it is not given and sets the process names of the rest. Both end in placeFiles,
 * which looks for the deepest mount point above each file and appends the file to a group there.
 * The result has one entry per given volume, and files whose deepest mount point is an unlisted
 * one are left out.
 */
#include <algorithm>
#include <unordered_map>

#include "velko/DevTools.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

VELKO_RECORD(DiskFileUsage, VELKO_KEY(volume), VELKO_KEY(apps))

namespace OpenFilesScanner {
namespace {

// "/" holds everything; any other mount point holds what lies below it, so
// /Volumes/USB2/x is not on /Volumes/USB.
bool contains(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return true;
    return path.size() > mountPoint.size() && path.starts_with(mountPoint) &&
           path[mountPoint.size()] == '/';
}

// Declared ahead because scan and place call it; the body follows in the same unnamed namespace,
// reopened below.
std::vector<DiskFileUsage> placeFiles(std::vector<OpenFile>& files,
                                      const std::vector<AppGroup>& apps,
                                      const std::vector<VolumeInfo>& volumes,
                                      const std::vector<std::string>& unlisted);

}  // namespace

std::vector<DiskFileUsage> scan(const std::vector<ProcessSample>& processes,
                                const std::vector<AppGroup>& apps,
                                const std::vector<VolumeInfo>& volumes,
                                const std::vector<std::string>& unlisted) {
    std::vector<std::pair<int32_t, std::string>> pids;
    pids.reserve(processes.size());
    for (const auto& p : processes) pids.emplace_back(p.pid, p.name);
    auto summary = FDReader::scan(pids, true, false);
    return placeFiles(summary.files, apps, volumes, unlisted);
}

std::vector<DiskFileUsage> place(std::vector<OpenFile> files,
                                 const std::vector<ProcessSample>& processes,
                                 const std::vector<AppGroup>& apps,
                                 const std::vector<VolumeInfo>& volumes,
                                 const std::vector<std::string>& unlisted) {
    // Holds pointers into `processes`, so the map must not outlive that vector; for a repeated
    // pid, emplace keeps the first name.
    std::unordered_map<int32_t, const std::string*> nameOf;
    nameOf.reserve(processes.size());
    for (const auto& p : processes) nameOf.emplace(p.pid, &p.name);
    // The predicate also writes the name into each file it keeps, because placeFiles groups by
    // processName when no app owns the pid.
    std::erase_if(files, [&](OpenFile& f) {
        auto it = nameOf.find(f.pid);
        if (it == nameOf.end()) return true;
        f.processName = *it->second;
        return false;
    });
    return placeFiles(files, apps, volumes, unlisted);
}

namespace {

std::vector<DiskFileUsage> placeFiles(std::vector<OpenFile>& files,
                                      const std::vector<AppGroup>& apps,
                                      const std::vector<VolumeInfo>& volumes,
                                      const std::vector<std::string>& unlisted) {
    std::unordered_map<int32_t, std::string> appOf;
    for (const auto& app : apps)
        for (const auto& p : app.processes) appOf[p.pid] = app.name;  // a later app wins

    // Indices are sorted instead of the volumes, so `out` keeps the caller's order and out[i]
    // still belongs to volumes[i].
    std::vector<size_t> order(volumes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Longest path first, so the first volume found to contain a file is the deepest one.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return volumes[a].path.size() > volumes[b].path.size();
    });

    std::vector<DiskFileUsage> out;
    out.reserve(volumes.size());
    for (const auto& v : volumes) out.push_back({v, {}});

    // The longest unlisted mount point holding a file, if any (its own folder is on the
    // file system mounted there): a volume's mount point must be longer still to hold it
    // ("/" holds everything else).
    auto unlistedDepth = [&](const std::string& path) {
        size_t longest = 0;
        for (const auto& mount : unlisted)
            if (mount != "/" && mount.size() > longest && (mount == path || contains(mount, path)))
                longest = mount.size();
        return longest;
    };

    for (auto& file : files) {
        const size_t hidden = unlistedDepth(file.path);
        for (size_t index : order) {
            // The remaining volumes are no longer than this one, so none can qualify and the file
            // is dropped. With "/Volumes/Net" unlisted (12 characters), /Volumes/Net/a stops at
            // "/" (1 <= 12) and is not counted there.
            if (hidden > 0 && volumes[index].path.size() <= hidden) break;
            if (!contains(volumes[index].path, file.path)) continue;
            auto app = appOf.find(file.pid);
            const std::string& group = app != appOf.end() ? app->second : file.processName;
            out[index].apps[group].push_back(file);
            break;
        }
    }
    return out;
}

}  // namespace
}  // namespace OpenFilesScanner
}  // namespace velko

VELKO_RECORD_HASH(velko::DiskFileUsage)
