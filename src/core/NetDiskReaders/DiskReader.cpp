/*
 * Produces disk throughput together with the list of mounted volumes. A read sums the byte
 * counters of the block storage drivers, has the rate state turn the sums into per-second figures,
 * and attaches a volume list that is rebuilt only when it is at least 10 seconds old. Rates and
 * list both live in the reader, so successive reads must go to the same object.
 */
#include <algorithm>
#include <tuple>

#include "SystemReaders/IOKitUtil.hpp"
#include "platform/System.hpp"
#include "velko/NetDiskReaders.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

uint64_t integerOr0(const nlohmann::json& stats, const char* key) {
    auto it = stats.find(key);
    // A missing or non-integer value counts as 0. A negative one does too, since a plain cast of
    // -5 would wrap to a huge unsigned number.
    if (it == stats.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned()
               ? it->get<uint64_t>()
               : static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}

std::string lastComponent(const std::string& path) {
    if (path == "/") return "/";
    // Trailing slashes go first, so "/Volumes/Data/" gives "Data" and not an empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::pair<uint64_t, uint64_t> DiskReader::ioCounters() {
    uint64_t r = 0, w = 0;
    for (const auto& props : IOKitUtil::services("IOBlockStorageDriver")) {
        auto stats = props.find("Statistics");
        if (stats == props.end() || !stats->is_object()) continue;
        r += integerOr0(*stats, "Bytes (Read)");
        w += integerOr0(*stats, "Bytes (Write)");
    }
    return {r, w};
}

namespace {

bool listed(const platform::VolumeResources& v) {
    // Unknown browsability counts as browsable, and the root volume is listed even when it is
    // hidden.
    return v.isBrowsable.value_or(true) || v.isRootFileSystem.value_or(v.path == "/");
}

}  // namespace

std::vector<VolumeInfo> DiskReader::volumes(std::vector<std::string>* unlisted) {
    std::vector<VolumeInfo> out;
    auto mounted = platform::system().volumes->mounted();
    if (!mounted) return out;
    for (const auto& entry : *mounted) {
        if (!entry) continue;
        const auto& v = *entry;
        bool root = v.isRootFileSystem.value_or(v.path == "/");
        if (!listed(v)) {
            if (unlisted) unlisted->push_back(v.path);
            continue;
        }
        VolumeInfo info{v.name.value_or(lastComponent(v.path)),
                        v.path,
                        v.totalCapacity.value_or(0),
                        v.availableForImportantUsage ? *v.availableForImportantUsage
                                                     : v.availableCapacity.value_or(0),
                        v.isRemovable.value_or(false),
                        v.isInternal.value_or(false),
                        root,
                        v.formatDescription.value_or(""),
                        v.reservedCapacity.value_or(0)};
        out.push_back(std::move(info));
    }
    // The root comes first, then names in byte order; the stable sort keeps volumes of equal name
    // in mount order.
    std::stable_sort(out.begin(), out.end(), [](const VolumeInfo& a, const VolumeInfo& b) {
        if (a.isRoot != b.isRoot) return a.isRoot;
        return a.name < b.name;
    });
    return out;
}

DiskStats DiskReader::read() {
    auto [r, w] = ioCounters();
    Instant now = platform::system().clock->now();
    DiskStats s;
    std::tie(s.readBps, s.writeBps) = rates_.update(r, w, now);
    // A list taken at 100.0 s serves reads until 110.0 s, while the rates are worked out anew on
    // each read.
    if (!lastVolumes_ || now - lastVolumes_->first >= 10.0) {
        lastVolumes_ = std::make_pair(now, volumes());
    }
    s.volumes = lastVolumes_->second;
    return s;
}

}  // namespace velko
