// The network counters from the kernel program in NetCounters.bpf.c, loaded with libbpf.
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "NetCounters.hpp"
#include "NetCounters.skel.h"
#include "NetCountersShared.h"

namespace velko::helper {

namespace {

namespace fs = std::filesystem;

const char* const kernelTypes = "/sys/kernel/btf/vmlinux";

// libbpf's warnings while loading, the last few of which say why the kernel refused.
std::mutex loadLogLock;
std::deque<std::string>* loadLog = nullptr;

int keepWarnings(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG || !loadLog) return 0;
    char line[512];
    std::vsnprintf(line, sizeof(line), format, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return 0;
    loadLog->push_back(std::move(text));
    if (loadLog->size() > 3) loadLog->pop_front();
    return 0;
}

std::string reason(int err, const std::deque<std::string>& warnings) {
    std::string why = std::strerror(err < 0 ? -err : err);
    for (const auto& w : warnings) why += "; " + w;
    return why;
}

// Where the cgroup v2 hierarchy is mounted ("/sys/fs/cgroup", or "/sys/fs/cgroup/unified"
// beside the version 1 controllers); empty when it is not.
std::string cgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string field, mountPoint;
        for (int i = 0; i < 5 && fields >> field; ++i)
            if (i == 4) mountPoint = field;
        // The kernel writes spaces, tabs, new lines and backslashes in octal.
        std::string out;
        for (size_t i = 0; i < mountPoint.size(); ++i) {
            if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
                const std::string digits = mountPoint.substr(i + 1, 3);
                if (digits.find_first_not_of("01234567") == std::string::npos) {
                    out += static_cast<char>(std::stoi(digits, nullptr, 8));
                    i += 3;
                    continue;
                }
            }
            out += mountPoint[i];
        }
        return out;
    }
    return {};
}

// The paths of control groups by id. A group's id is the inode number of its folder, so
// the names come from a walk of the hierarchy, done again when an unknown id shows up but
// not more often than every two seconds.
class CgroupPaths {
public:
    std::string path(uint64_t id) {
        std::lock_guard guard(lock_);
        auto found = paths_.find(id);
        if (found != paths_.end()) return found->second;
        const auto now = std::chrono::steady_clock::now();
        if (walked_ && now - lastWalk_ < std::chrono::seconds(2)) return {};
        walk();
        walked_ = true;
        lastWalk_ = now;
        found = paths_.find(id);
        return found != paths_.end() ? found->second : std::string();
    }

private:
    void walk() {
        paths_.clear();
        const std::string root = cgroup2Mount();
        if (root.empty()) return;
        struct stat info {};
        if (::stat(root.c_str(), &info) == 0) paths_[info.st_ino] = "/";
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec),
            end;
        for (; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
            if (::lstat(it->path().c_str(), &info) != 0) continue;
            paths_[info.st_ino] = "/" + it->path().lexically_relative(root).string();
            if (paths_.size() >= 4 * NET_COUNTERS_MAX_CGROUPS) break;
        }
    }

    std::mutex lock_;
    std::unordered_map<uint64_t, std::string> paths_;
    bool walked_ = false;
    std::chrono::steady_clock::time_point lastWalk_;
};

// Every key and value of a hash map of at most `capacity` entries, in batches; false
// with the reason in `error` ("couldn't read the <what> counters: <errno's text>").
template <typename Key, typename Value>
bool readAll(const bpf_map* map, size_t capacity, const char* what, std::vector<Key>& keys,
             std::vector<Value>& values, std::string& error) {
    const int fd = bpf_map__fd(map);
    keys.assign(capacity, Key{});
    values.assign(capacity, Value{});
    size_t filled = 0;
    uint64_t token = 0;
    bool first = true;
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    while (filled < capacity) {
        __u32 count = static_cast<__u32>(capacity - filled);
        const int rc =
            bpf_map_lookup_batch(fd, first ? nullptr : &token, &token, keys.data() + filled,
                                 values.data() + filled, &count, &opts);
        filled += count;
        first = false;
        if (rc != 0) {
            if (errno == ENOENT) break;  // the end of the map
            error = std::string("couldn't read the ") + what + " counters: " + std::strerror(errno);
            return false;
        }
    }
    keys.resize(filled);
    values.resize(filled);
    return true;
}

// Whether the running kernel has the socket length trace points (Linux 6.6 and later).
bool hasLengthTracePoints() {
    btf* kernel = btf__load_vmlinux_btf();
    if (!kernel) return false;
    const bool found =
        btf__find_by_name_kind(kernel, "btf_trace_sock_send_length", BTF_KIND_TYPEDEF) > 0 &&
        btf__find_by_name_kind(kernel, "btf_trace_sock_recv_length", BTF_KIND_TYPEDEF) > 0;
    btf__free(kernel);
    return found;
}

class BpfNetCounters final : public NetCounters {
public:
    explicit BpfNetCounters(net_counters* skeleton) : skeleton_(skeleton) {}
    ~BpfNetCounters() override { net_counters__destroy(skeleton_); }

    std::optional<NetUsage> read(std::string& error) const override {
        std::vector<__u32> pids;
        std::vector<net_process_bytes> perProcess;
        std::vector<__u64> ids;
        std::vector<net_bytes> perCgroup;
        if (!readAll(skeleton_->maps.process_bytes, NET_COUNTERS_MAX_PROCESSES, "process", pids,
                     perProcess, error) ||
            !readAll(skeleton_->maps.cgroup_bytes, NET_COUNTERS_MAX_CGROUPS, "cgroup", ids,
                     perCgroup, error))
            return std::nullopt;

        NetUsage usage;
        usage.processes.reserve(pids.size());
        for (size_t i = 0; i < pids.size(); ++i)
            if (pids[i] != 0 && pids[i] <= 0x7fffffffu)
                usage.processes.push_back(
                    {static_cast<int32_t>(pids[i]),
                     {perProcess[i].bytes.sent, perProcess[i].bytes.received}});
        usage.cgroups.reserve(ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            usage.cgroups.push_back(
                {ids[i], paths_.path(ids[i]), {perCgroup[i].sent, perCgroup[i].received}});
        return usage;
    }

private:
    net_counters* skeleton_;
    mutable CgroupPaths paths_;
};

}  // namespace

NetCountersStart startNetCounters() {
    if (::geteuid() != 0) return {nullptr, "not root", false};
    if (::access(kernelTypes, R_OK) != 0)
        return {nullptr, std::string("kernel refused: no BTF type information at ") + kernelTypes,
                true};

    std::lock_guard guard(loadLogLock);
    std::deque<std::string> warnings;
    loadLog = &warnings;
    const auto previous = libbpf_set_print(keepWarnings);
    struct Restore {
        libbpf_print_fn_t previous;
        ~Restore() {
            libbpf_set_print(previous);
            loadLog = nullptr;
        }
    } restore{previous};

    net_counters* skeleton = net_counters__open();
    if (!skeleton)
        return {nullptr, "kernel refused: couldn't open the program: " + reason(errno, warnings),
                true};
    // One set of hooks, so every byte is counted once.
    const bool tracePoints = hasLengthTracePoints();
    for (bpf_program* p : {skeleton->progs.sent, skeleton->progs.received})
        bpf_program__set_autoload(p, tracePoints);
    for (bpf_program* p : {skeleton->progs.inet_sent, skeleton->progs.inet6_sent,
                           skeleton->progs.inet_received, skeleton->progs.inet6_received})
        bpf_program__set_autoload(p, !tracePoints);
    if (const int err = net_counters__load(skeleton)) {
        net_counters__destroy(skeleton);
        return {nullptr, "kernel refused the program: " + reason(err, warnings), true};
    }
    if (const int err = net_counters__attach(skeleton)) {
        net_counters__destroy(skeleton);
        return {nullptr, "kernel refused to attach the program: " + reason(err, warnings), true};
    }
    return {std::make_shared<const BpfNetCounters>(skeleton), {}, false};
}

}  // namespace velko::helper
