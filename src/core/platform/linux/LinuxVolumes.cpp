#include "platform/linux/LinuxVolumes.hpp"

#include <sys/statvfs.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

class LinuxVolumes final : public Volumes {
public:
    explicit LinuxVolumes(HostPaths paths) : paths_(std::move(paths)) {}

    // Mounts from mountinfo, sizes from statvfs, removable from the disk's sysfs entry.
    std::optional<std::vector<std::optional<VolumeResources>>> mounted() override {
        std::string text = readFile(paths_.proc + "/self/mountinfo");
        if (text.empty()) return std::nullopt;
        std::vector<std::optional<VolumeResources>> out;
        std::set<std::string> seenDevices;
        for (const auto& m : parseMountInfo(text)) {
            bool root = m.mountPoint == "/";
            // The root stays whatever it is (a container's overlay), as it always shows. The
            // kernel's and memory file systems are answered by their mount point alone, never
            // browsable: files open there keep no volume busy.
            if (isPseudoFileSystem(m.fsType) && !root) {
                VolumeResources v;
                v.path = m.mountPoint;
                v.formatDescription = m.fsType;
                v.isRootFileSystem = false;
                v.isBrowsable = false;
                out.emplace_back(std::move(v));
                continue;
            }
            // A bind mount of part of a file system (a container's /etc/hosts) is not a volume.
            if (!root && m.root != "/") continue;
            // The same file system mounted again elsewhere is one volume.
            if (!seenDevices.insert(m.majorMinor).second && !root) continue;
            struct statvfs st {};
            if (::statvfs(m.mountPoint.c_str(), &st) != 0) {
                out.emplace_back(std::nullopt);
                continue;
            }
            VolumeResources v;
            v.path = m.mountPoint;
            fillSizes(v, st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail);
            v.isRootFileSystem = root;
            v.formatDescription = m.fsType;
            v.isBrowsable = isBrowsableMount(m);
            if (auto removable = removableFlag(m.majorMinor)) {
                v.isRemovable = *removable;
                v.isInternal = !*removable;
            } else if (v.isBrowsable == true) {
                v.isRemovable = false;  // a network share
                v.isInternal = false;
            }
            out.emplace_back(std::move(v));
        }
        return out;
    }

private:
    // /sys/dev/block/MAJ:MIN is the device; a partition's disk is its parent folder.
    std::optional<bool> removableFlag(const std::string& majorMinor) {
        std::error_code ec;
        auto dev = std::filesystem::canonical(paths_.sys + "/dev/block/" + majorMinor, ec);
        if (ec) return std::nullopt;
        auto disk = std::filesystem::exists(dev / "partition", ec) ? dev.parent_path() : dev;
        std::string flag = readFile((disk / "removable").string());
        if (flag.empty()) return std::nullopt;
        return flag[0] == '1';
    }

    HostPaths paths_;
};

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    for (std::string_view line : lines(text)) {
        auto f = words(line);
        // id parent maj:min root mountpoint options [optional fields…] - type source superoptions
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 7 || dash + 2 >= f.size()) continue;
        out.push_back({std::string(f[2]), unescape(f[3]), unescape(f[4]), std::string(f[dash + 1]),
                       unescape(f[dash + 2])});
    }
    return out;
}

void fillSizes(VolumeResources& v, uint64_t fragment, uint64_t blocks, uint64_t freeBlocks,
               uint64_t availableBlocks) {
    v.totalCapacity = blocks * fragment;
    v.availableCapacity = availableBlocks * fragment;
    v.reservedCapacity =
        freeBlocks > availableBlocks ? (freeBlocks - availableBlocks) * fragment : 0;
}

bool isPseudoFileSystem(std::string_view t) {
    static constexpr std::array<std::string_view, 28> pseudo = {
        "proc",       "sysfs",    "devtmpfs",        "devpts",      "cgroup", "cgroup2",
        "mqueue",     "debugfs",  "tracefs",         "securityfs",  "pstore", "bpf",
        "configfs",   "fusectl",  "hugetlbfs",       "binfmt_misc", "nsfs",   "autofs",
        "rpc_pipefs", "efivarfs", "selinuxfs",       "squashfs",    "ramfs",  "tmpfs",
        "overlay",    "nfsd",     "fuse.gvfsd-fuse", "fuse.portal"};
    for (auto p : pseudo)
        if (t == p) return true;
    return false;
}

bool isBrowsableMount(const MountEntry& m) {
    if (m.source.starts_with("/dev/")) return !m.source.starts_with("/dev/loop");
    static constexpr std::array<std::string_view, 7> network = {
        "nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "9p", "virtiofs"};
    for (auto n : network)
        if (m.fsType == n) return true;
    return false;
}

std::shared_ptr<Volumes> makeVolumes(const HostPaths& paths) {
    return std::make_shared<LinuxVolumes>(paths);
}

}  // namespace velko::platform::linux
