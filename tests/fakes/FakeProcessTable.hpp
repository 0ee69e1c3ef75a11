#pragma once
// An in-memory process table: pid → the facts of one process, each settable, each
// absent when left unset (as the kernel's answer for a process it will not describe).
//
//   auto table = std::make_shared<fakes::FakeProcessTable>();
//   auto& p = table->add(42, "/usr/bin/vim");
//   p.shortBsd = ShortBsdInfo{1, ShortBsdInfo::running, 501};
//   p.usage = platform::ResourceUsageV6{...};
//   platform::ScopedSystem fake{[&](platform::System& s) { s.processes = table; }};

#include <atomic>
#include <map>

#include "platform/ProcessTable.hpp"

namespace velko::fakes {

struct FakeProcess {
    std::optional<std::string> path;
    std::optional<std::string> name;
    std::optional<platform::BsdInfo> bsd;
    std::optional<platform::ShortBsdInfo> shortBsd;
    std::optional<platform::TaskInfo> task;
    std::optional<platform::ResourceUsageV6> usage;
    std::optional<platform::ResourceUsageV6> openUsage;  // in the pass's record only
    std::optional<platform::ResourceUsageV4> times;
    std::optional<platform::ArgumentArea> arguments;
    std::optional<std::string> cwd;
};

class FakeProcessTable final : public platform::ProcessTable {
public:
    // Listed by `listAllPids` in this order when set; otherwise the pids of `processes`
    // in ascending order. Entries need not be in `processes` (a process that vanished
    // between listing and reading).
    std::optional<std::vector<int32_t>> listing;
    std::map<int32_t, FakeProcess> processes;
    std::map<uint32_t, std::string> users;
    platform::Timebase base{1, 1};
    std::atomic<int> userQueries{0};
    std::atomic<int> timebaseQueries{0};

    // A process with the records a live one has: a path and name, BSD records with
    // parent `ppid`, owner `uid` and the given start, and zero counters with one thread.
    FakeProcess& add(int32_t pid, std::string path, int32_t ppid = 1, uint32_t uid = 501,
                     uint64_t startSec = 1'700'000'000) {
        FakeProcess& p = processes[pid];
        auto slash = path.rfind('/');
        p.name = slash == std::string::npos ? path : path.substr(slash + 1);
        p.path = std::move(path);
        p.bsd = platform::BsdInfo{ppid, startSec, 0};
        p.shortBsd = platform::ShortBsdInfo{ppid, platform::ShortBsdInfo::running, uid};
        p.task = platform::TaskInfo{1};
        p.usage = platform::ResourceUsageV6{};
        p.times = platform::ResourceUsageV4{};
        return p;
    }

    std::vector<int32_t> listAllPids() override {
        if (listing) return *listing;
        std::vector<int32_t> out;
        for (const auto& [pid, _] : processes) out.push_back(pid);
        return out;
    }
    std::optional<std::string> pidPath(int32_t pid) override {
        return field(pid, &FakeProcess::path);
    }
    std::optional<std::string> processName(int32_t pid) override {
        return field(pid, &FakeProcess::name);
    }
    std::optional<platform::BsdInfo> bsdInfo(int32_t pid) override {
        return field(pid, &FakeProcess::bsd);
    }
    std::optional<platform::ShortBsdInfo> shortBsdInfo(int32_t pid) override {
        return field(pid, &FakeProcess::shortBsd);
    }
    std::optional<platform::TaskInfo> taskInfo(int32_t pid) override {
        return field(pid, &FakeProcess::task);
    }
    std::optional<platform::ResourceUsageV6> resourceUsageV6(int32_t pid) override {
        return field(pid, &FakeProcess::usage);
    }
    std::optional<platform::ResourceUsageV4> resourceUsageV4(int32_t pid) override {
        return field(pid, &FakeProcess::times);
    }
    std::optional<platform::ArgumentArea> argumentArea(int32_t pid) override {
        return field(pid, &FakeProcess::arguments);
    }
    std::optional<std::string> currentDirectory(int32_t pid) override {
        return field(pid, &FakeProcess::cwd);
    }
    std::optional<std::string> userName(uint32_t uid) override {
        ++userQueries;
        auto it = users.find(uid);
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    platform::ProcessRecord processRecord(int32_t pid) override {
        auto record = ProcessTable::processRecord(pid);
        record.openUsage = field(pid, &FakeProcess::openUsage);
        return record;
    }
    platform::Timebase timebase() override {
        ++timebaseQueries;
        return base;
    }

private:
    template <typename T>
    std::optional<T> field(int32_t pid, std::optional<T> FakeProcess::*member) const {
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second.*member;
    }
};

}  // namespace velko::fakes
