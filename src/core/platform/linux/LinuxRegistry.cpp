/*
 * Answers queries by class name with lists of JSON property sets, read from the sysfs and procfs
 * trees the host paths point to. The GPU query does the most: it lists the DRM cards, walks the
 * descriptors of each process, parses the fdinfo of those open under /dev/dri/, and hangs the
 * summed engine time on the matching card as one child per process. Drivers that report cycles
 * instead of time go through a meter, the state kept between calls. That meter needs a whole walk
 * under one lock, ended by dropping the clients the walk did not meet.
 */
#include "platform/linux/LinuxRegistry.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/linux/LinuxDiskStats.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {

std::optional<DrmClient> parseDrmFdinfo(std::string_view text) {
    DrmClient c;
    bool isClient = false;
    for (auto line : lines(text)) {
        // Only the first colon splits, so a bus address such as "0000:03:00.0" keeps its own
        // colons in the value.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (key == "drm-driver") {
            c.driver = std::string(value);
            isClient = true;
        } else if (key == "drm-pdev") {
            c.pdev = std::string(value);
        } else if (key == "drm-client-id") {
            c.clientId = std::string(value);
        } else if (key.starts_with("drm-engine-") && key.substr(0, 20) != "drm-engine-capacity-") {
            // Engine times count only in the form "N ns" and are summed over the engines. The
            // capacity keys share the prefix but are no busy times, so the condition above leaves
            // them out.
            auto w = words(value);
            if (w.size() == 2 && w[1] == "ns")
                if (auto ns = number<uint64_t>(w[0])) c.engineNs += *ns;
        } else if (key.starts_with("drm-cycles-") && key.size() > 11) {
            // The prefix is cut off, so "drm-cycles-rcs" is stored under "rcs", the same key its
            // total gets below; the meter pairs the two maps by that name.
            if (auto n = number<uint64_t>(value)) c.cycles[std::string(key.substr(11))] = *n;
        } else if (key.starts_with("drm-total-cycles-") && key.size() > 17) {
            if (auto n = number<uint64_t>(value)) c.totalCycles[std::string(key.substr(17))] = *n;
        }
    }
    // Without a client id the same client could not be recognised on another descriptor, so it is
    // dropped even when a driver was named.
    if (!isClient || c.clientId.empty()) return std::nullopt;
    return c;
}

// Example: cycles going from 1000 to 1500 while the total goes from 10000 to 12000 is a share of
// 0.25; over 1 s of wall time that adds 250000000 ns. Engines add up, so a client busy on two of
// them can gain more than the time that passed.
uint64_t DrmCycleMeter::busyNs(const std::string& key, const DrmClient& client, uint64_t nowNs) {
    auto [it, fresh] = clients_.try_emplace(key);
    State& st = it->second;
    st.seen = true;
    // A new client has no earlier reading to measure from. The comparison also keeps the unsigned
    // subtraction below from wrapping when the clock stood still or went back.
    if (!fresh && nowNs > st.atNs) {
        const double wall = static_cast<double>(nowNs - st.atNs);
        for (const auto& [engine, cycles] : client.cycles) {
            auto total = client.totalCycles.find(engine);
            auto before = st.last.find(engine);
            // An engine needs its total now and a pair from the previous read; one that has just
            // appeared only sets its baseline here.
            if (total == client.totalCycles.end() || before == st.last.end()) continue;
            const auto [c0, t0] = before->second;
            // Counters that went back (a reset) or a clock that stood still add nothing.
            if (cycles < c0 || total->second <= t0) continue;
            double share =
                static_cast<double>(cycles - c0) / static_cast<double>(total->second - t0);
            st.busyNs += std::min(share, 1.0) * wall;
        }
    }
    // Old pairs must go: an engine absent from one read would otherwise return with a cycle
    // difference spanning several reads, applied to the wall time of the last one alone.
    st.last.clear();
    for (const auto& [engine, cycles] : client.cycles)
        if (auto total = client.totalCycles.find(engine); total != client.totalCycles.end())
            st.last[engine] = {cycles, total->second};
    st.atNs = nowNs;
    // The sum stays a double between reads, so fractions of a nanosecond are dropped only from the
    // returned value.
    return static_cast<uint64_t>(st.busyNs);
}

// Mark and sweep: busyNs sets the mark, this erases entries without it and clears the rest for the
// next round. A client that comes back after being erased starts again from 0.
void DrmCycleMeter::forgetUnseen() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!it->second.seen) {
            it = clients_.erase(it);
        } else {
            it->second.seen = false;
            ++it;
        }
    }
}

std::optional<std::string> gpuVendorName(std::string_view vendorId) {
    // The text comes from a sysfs file, whose line end would defeat the exact comparisons.
    vendorId = trim(vendorId);
    if (vendorId == "0x1002") return "AMD GPU";
    if (vendorId == "0x8086") return "Intel GPU";
    if (vendorId == "0x10de") return "NVIDIA GPU";
    if (vendorId == "0x1af4") return "Virtio GPU";
    if (vendorId == "0x15ad") return "VMware SVGA";
    return std::nullopt;
}

nlohmann::json acceleratorProperties(const DrmCard& card) {
    nlohmann::json p = nlohmann::json::object();
    if (card.model) p["model"] = *card.model;
    nlohmann::json stats = nlohmann::json::object();
    // A figure that could not be read leaves its key out, so unknown is not mistaken for 0.
    if (card.busyPercent) stats["Device Utilization %"] = *card.busyPercent;
    if (card.memoryUsed) stats["In use system memory"] = *card.memoryUsed;
    if (!stats.empty()) p["PerformanceStatistics"] = stats;
    return p;
}

nlohmann::json acceleratorClient(int32_t pid, std::string_view command, uint64_t engineNs) {
    nlohmann::json usage = nlohmann::json::object();
    usage["accumulatedGPUTime"] = engineNs;
    nlohmann::json child = nlohmann::json::object();
    child["IOUserClientCreator"] = "pid " + std::to_string(pid) + ", " + std::string(command);
    child["AppUsage"] = nlohmann::json::array({usage});
    return child;
}

namespace {

std::string linkBasename(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink writes no terminator, so the returned length bounds the text. A missing path or one
    // that is no link gives "".
    if (n <= 0) return "";
    std::string_view target(buf, static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

bool isCardName(std::string_view name) {
    if (name.substr(0, 4) != "card" || name.size() == 4) return false;
    return number<int>(name.substr(4)).has_value();
}

class LinuxRegistry final : public Registry {
public:
    explicit LinuxRegistry(HostPaths paths) : paths_(std::move(paths)) {}

    std::vector<RegistryEntry> services(const std::string& className) override {
        if (className == "AppleSmartBattery") return batteries();
        if (className == "IOAccelerator") return accelerators();
        if (className == "IOBlockStorageDriver") return blockStorageDrivers(paths_);
        if (className == "AppleDeviceManagementHIDEventService") return accessories();
        return {};
    }

private:
    // The machine's batteries as one entry, each battery's own figures under "Batteries".
    std::vector<RegistryEntry> batteries() {
        auto p = machineBatteryProperties(readPowerSupplies(paths_.sys));
        if (p.is_null()) return {};
        return {{std::move(p), {}}};
    }

    // Peripherals that report their own battery (mice, keyboards, headsets): name and percent.
    std::vector<RegistryEntry> accessories() {
        std::vector<RegistryEntry> out;
        for (const auto& s : readPowerSupplies(paths_.sys)) {
            // A supply that states no scope is skipped too, since an empty optional differs from
            // the string.
            if (s.text("SCOPE") != "Device") continue;
            auto model = s.text("MODEL_NAME");
            auto percent = s.integer("CAPACITY");
            if (!model || !percent) continue;
            nlohmann::json p = nlohmann::json::object();
            p["Product"] = *model;
            p["BatteryPercent"] = *percent;
            out.push_back({p, {}});
        }
        return out;
    }

    // Each DRM card, with one child per DRM client of any process we may inspect.
    std::vector<RegistryEntry> accelerators() {
        const std::string drm = paths_.sys + "/class/drm/";
        std::vector<DrmCard> cards;
        for (const auto& name : listDirectory(drm)) {
            if (!isCardName(name)) continue;
            const std::string dev = drm + name + "/device/";
            DrmCard c;
            // This is the address a client's drm-pdev is compared with further down.
            c.busAddress = linkBasename(drm + name + "/device");
            std::string product(trim(readFile(dev + "product_name")));
            if (!product.empty())
                c.model = product;
            else
                c.model = gpuVendorName(readFile(dev + "vendor"));
            if (!c.model) {
                auto driver = linkBasename(dev + "driver");
                if (!driver.empty()) c.model = driver;
            }
            c.busyPercent = number<int64_t>(readFile(dev + "gpu_busy_percent"));
            auto vram = number<int64_t>(readFile(dev + "mem_info_vram_used"));
            auto gtt = number<int64_t>(readFile(dev + "mem_info_gtt_used"));
            // One figure is enough, the other then counting as 0; with neither, the memory stays
            // unset.
            if (vram || gtt) c.memoryUsed = vram.value_or(0) + gtt.value_or(0);
            cards.push_back(std::move(c));
        }
        std::vector<RegistryEntry> out;
        // Entries keep the order of the cards, so a card's index also finds its entry when
        // children are added.
        for (const auto& c : cards) out.push_back({acceleratorProperties(c), {}});
        if (cards.empty()) return out;

        // A client shared between descriptors or processes counts once, for the first owner seen.
        std::set<std::pair<std::string, std::string>> seen;
        // Held to the end of the walk: a second walk in between could clear marks or erase clients
        // this one still relies on.
        std::lock_guard lock(cyclesMutex_);
        // Busy time measured on the system's clock, the one the GPU reader divides by.
        const auto& clock = platform::system().clock;
        const double nowS = clock ? clock->now() : 0.0;
        // Without a clock the time is 0, and the meter then adds nothing.
        const uint64_t nowNs = nowS > 0 ? static_cast<uint64_t>(nowS * 1e9) : 0;
        for (const auto& entry : listDirectory(paths_.proc)) {
            auto pid = number<int32_t>(entry);
            if (!pid) continue;
            const std::string base = paths_.proc + "/" + entry;
            std::map<size_t, uint64_t> perCard;
            for (const auto& fd : listDirectory(base + "/fd")) {
                char target[256];
                // The link is checked first, so fdinfo is read only for DRM devices. A target cut
                // to the buffer does no harm, as only its first 9 characters matter.
                ssize_t n = ::readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
                if (n <= 0 ||
                    std::string_view(target, static_cast<size_t>(n)).substr(0, 9) != "/dev/dri/")
                    continue;
                auto client = parseDrmFdinfo(readFile(base + "/fdinfo/" + fd));
                if (!client || !seen.insert({client->pdev, client->clientId}).second) continue;
                if (!client->cycles.empty())
                    client->engineNs +=
                        cycles_.busyNs(client->pdev + "/" + client->clientId, *client, nowNs);
                // A client without a bus address, or with one no card has, is counted on the first
                // card.
                size_t card = 0;
                if (!client->pdev.empty())
                    for (size_t i = 0; i < cards.size(); ++i)
                        if (cards[i].busAddress == client->pdev) card = i;
                perCard[card] += client->engineNs;
            }
            if (perCard.empty()) continue;
            std::string comm(trim(readFile(base + "/comm")));
            for (const auto& [card, ns] : perCard)
                out[card].children.push_back(acceleratorClient(*pid, comm, ns));
        }
        // Only after the last process: called earlier, it would erase the clients not yet reached
        // and lose their accumulated time.
        cycles_.forgetUnseen();
        return out;
    }

    HostPaths paths_;
    std::mutex cyclesMutex_;
    DrmCycleMeter cycles_;
};

}  // namespace

// Each registry owns its meter, so cycle-based times build up only while the same instance is
// queried again.
std::shared_ptr<Registry> makeRegistry(const HostPaths& paths) {
    return std::make_shared<LinuxRegistry>(paths);
}

}  // namespace velko::platform::linux
