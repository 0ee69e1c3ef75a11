#include "Helper.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

#include "Access.hpp"
#include "AllowList.hpp"
#include "ChargeControl.hpp"
#include "Dispatcher.hpp"
#include "FanControl.hpp"
#include "Log.hpp"
#include "NetCounters.hpp"
#include "RunLoop.hpp"
#include "Smc.hpp"
#include "cvelko/velko.h"
#include "velko/IPC.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::helper {

namespace {

// Descriptors kept out of the clients' reach: the SMC and sysfs writes, the settings
// file, the log. Each connection holds two (its socket and its peer's pidfd).
constexpr rlim_t reservedDescriptors = 128;

// Raises the descriptor limit as far as allowed, and gives the clients a cap they can
// reach without taking the hardware's descriptors.
size_t connectionCap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connections;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > reservedDescriptors + 2 * connections)
        return connections;
    const rlim_t spare =
        limit.rlim_cur > reservedDescriptors ? limit.rlim_cur - reservedDescriptors : 2;
    return std::max<size_t>(1, static_cast<size_t>(spare / 2));
}

// After a kill, an out-of-memory end or a crash, fans may still run at a fixed speed
// and charging may still be held, with nobody left to hand them back.
bool handBackFans(FanControl& fans) {
    const bool all = fans.allAuto();
    if (!all) log("couldn't give every fan back to automatic control");
    return all;
}

}  // namespace

int restore(const Options& options) {
    velko_smc_open();
    const auto smc = hardwareSmc();
    FanControl fans(smc);
    ChargeControl charge(options.chargeFile, smc);
    bool ok = handBackFans(fans);
    charge.release();
    // The machine's inhibit keys read back as written when it took them.
    std::vector<const char*> keys;
    if (charge.chargeKey() == ChargeControl::ChargeKey::chte) keys = {"CHTE"};
    if (charge.chargeKey() == ChargeControl::ChargeKey::legacy) keys = {"CH0B", "CH0C"};
    if (charge.adapterKey() == ChargeControl::AdapterKey::chie) keys.push_back("CHIE");
    if (charge.adapterKey() == ChargeControl::AdapterKey::ch0i) keys.push_back("CH0I");
    for (const char* key : keys) {
        const auto value = smc->read(key);
        if (value && std::any_of(value->bytes, value->bytes + std::min<uint32_t>(value->size, 32),
                                 [](unsigned char b) { return b != 0; })) {
            log(std::string("couldn't give charging back to normal (") + key + ")");
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

namespace {

// Who may talk to us; fixed for the life of the process.
std::shared_ptr<const Access> loadAccess(const Options& options) {
    auto allowed = AllowList::load(options.allowedFile, [](const std::string& m) { log(m); });
    return std::make_shared<const Access>(std::move(allowed),
                                          Access::machineGroupsNamed(options.group));
}

// The fan and charge duties, handed back to the system before anyone can ask for
// anything: every fan automatic, and charging normal unless the settings hold it (then
// the policy takes over as usual).
Duties takeDuties(const Options& options) {
    Duties duties;
    const auto smc = hardwareSmc();
    duties.fans = std::make_shared<FanControl>(smc);
    // Without an SMC the later calls simply fail, so the result of opening it does not
    // matter here.
    velko_smc_open();
    duties.charge = std::make_shared<ChargeControl>(options.chargeFile, smc);
    // Fans and charging that a killed helper left held are handed back first, before
    // anything slow (loading the kernel program takes a while) and before the socket
    // opens.
    handBackFans(*duties.fans);
    if (!duties.charge->current().first.enabled) duties.charge->release();

    // Network counters: the kernel program, when root and the kernel takes it. A refusal
    // is logged once; the "netUsage" request keeps saying why.
    duties.net = std::make_shared<const NetCountersStart>(startNetCounters());
    if (duties.net->refusedByKernel) log("network counters off: " + duties.net->error);
    return duties;
}

// The server's rules: access is decided when a connection is accepted, by the client's
// executable and user, not by file permissions. Requests in flight share the
// dispatcher, so it outlives the caller's frame if need be.
SocketServer::Options serving(std::shared_ptr<const Access> access, const Duties& duties) {
    const auto dispatcher = std::make_shared<const Dispatcher>(duties);
    SocketServer::Options serving;
    serving.admit = [access](IPC::Peer& peer) -> std::optional<nlohmann::json> {
        const Clearance clearance = access->check(peer);
        if (clearance == Clearance::none) return failure("Not allowed");
        peer.clearance = static_cast<int>(clearance);
        return std::nullopt;
    };
    serving.handler = [dispatcher](const nlohmann::json& request, const IPC::Peer& peer,
                                   const SocketServer::Reply& reply) {
        reply(dispatcher->handle(request, static_cast<Clearance>(peer.clearance)));
    };
    serving.limits.maxRequestBytes = IPC::maxRequestBytes;
    serving.limits.requestTimeout = requestTimeout;
    serving.limits.connectionsPerUid = connectionsPerUid;
    serving.limits.connections = connectionCap();
    serving.limits.unfinishedBytes = unfinishedBytes;
    return serving;
}

// SIGTERM is handled on the loop's thread, where the controllers' locks may be taken:
// a stopped helper never leaves fans manual or charging held.
void stopOnTerm(RunLoop& loop, const Duties& duties, const Options& options) {
    loop.onSignal(SIGTERM, [&loop, duties, socket = options.socket] {
        duties.fans->stop();
        duties.charge->restore();
        ::unlink(socket.c_str());
        ::unlink(IPC::boundPath(socket).c_str());  // what a long path really bound
        loop.quit();
    });
}

}  // namespace

int run(const Options& options) {
    // SIGTERM is held from here until its handler is in place, and every thread started
    // meanwhile keeps it held: a stop asked for while the helper starts up is carried out
    // below instead of killing the process with its socket left behind.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    RunLoop loop;
    const auto access = loadAccess(options);
    const Duties duties = takeDuties(options);
    const auto sensors = std::make_shared<SensorReader>();

    auto server = SocketServer::create(options.socket, serving(access, duties));
    server->setMode(0666);
    if (!server->start()) {
        log("couldn't open socket");
        return 1;
    }
    log("listening; allowed: " + AllowList::joined(access->allowedPaths()));

    // The fans' watchdog is fed by the sensors; the charge policy ticks on its timer.
    duties.fans->watchdog(loop, sensors);
    duties.charge->start(loop);

    stopOnTerm(loop, duties, options);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);  // a SIGTERM held so far arrives now

    loop.run();
    // Requests already taken in still run on the server's workers: they get their
    // answers before the process leaves (the duties refuse every change by now).
    server->stop();
    if (!server->drain(stopDrainLimit)) log("stopping with requests still being handled");
    return 0;
}

}  // namespace velko::helper
