// What the helper's kernel network counters cost the processes they count: small sends and
// receives over loopback with the BPF program loaded and without it, in the same run.
//   build/velko_bench --benchmark_filter=Loopback   (as root; without root the counted
//   variants are skipped and say why)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "NetCounters.hpp"
#include "NetUsageRequest.hpp"

using namespace velko::helper;

namespace {

// A connected pair of loopback sockets of `type`.
std::pair<int, int> loopbackPair(int type) {
    const int a = ::socket(AF_INET, type, 0), b = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(a, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(a, reinterpret_cast<sockaddr*>(&address), &length);
    if (type == SOCK_STREAM) {
        ::listen(a, 1);
        ::connect(b, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const int accepted = ::accept(a, nullptr, nullptr);
        ::close(a);
        const int one = 1;
        ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return {b, accepted};
    }
    ::connect(b, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return {b, a};
}

// One send of `size` bytes and its receive per iteration; argument 1 loads the counters first.
void loopback(benchmark::State& state, int type) {
    std::shared_ptr<const NetCounters> counters;
    if (state.range(0) == 1) {
        auto started = startNetCounters();
        if (!started.counters) {
            state.SkipWithError(("no counters: " + started.error).c_str());
            return;
        }
        counters = started.counters;
    }
    auto [sender, receiver] = loopbackPair(type);
    std::string buffer(static_cast<size_t>(state.range(1)), 'x');
    for (auto _ : state) {
        ::send(sender, buffer.data(), buffer.size(), 0);
        size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::recv(receiver, buffer.data() + got, buffer.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(sender);
    ::close(receiver);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_LoopbackTcp(benchmark::State& state) { loopback(state, SOCK_STREAM); }
void BM_LoopbackUdp(benchmark::State& state) { loopback(state, SOCK_DGRAM); }

// The helper's side: one "netUsage" reply with the kernel's tables holding this many processes.
void BM_NetUsageReply(benchmark::State& state) {
    class Fixed final : public NetCounters {
    public:
        explicit Fixed(NetUsage usage) : usage_(std::move(usage)) {}
        std::optional<NetUsage> read(std::string&) const override { return usage_; }
        NetUsage usage_;
    };
    NetUsage usage;
    for (int32_t pid = 1; pid <= state.range(0); ++pid)
        usage.processes.push_back(
            {pid, {static_cast<uint64_t>(pid) * 7919, static_cast<uint64_t>(pid) * 104729}});
    for (uint64_t id = 1; id <= 200; ++id)
        usage.cgroups.push_back({id, "/system.slice/unit" + std::to_string(id), {id, id}});
    const NetCountersStart net{std::make_shared<const Fixed>(usage), "", false};
    for (auto _ : state) benchmark::DoNotOptimize(netUsageReply(net).dump());
}

}  // namespace

BENCHMARK(BM_LoopbackTcp)->ArgNames({"counters", "bytes"})->ArgsProduct({{0, 1}, {64, 16384}});
BENCHMARK(BM_LoopbackUdp)->ArgNames({"counters", "bytes"})->ArgsProduct({{0, 1}, {64, 16384}});
BENCHMARK(BM_NetUsageReply)->Arg(1000)->Arg(16384)->Unit(benchmark::kMillisecond);
