#include "Helper.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "AllowList.hpp"
#include "ChargeControl.hpp"
#include "Dispatcher.hpp"
#include "FanControl.hpp"
#include "Log.hpp"
#include "RunLoop.hpp"
#include "Smc.hpp"
#include "cvelko/velko.h"
#include "velko/IPC.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::helper {

int run(const Options& options) {
    // SIGTERM is held from here until its handler is in place, and every thread started
    // meanwhile keeps it held: a stop asked for while the helper starts up is carried out
    // below instead of killing the process with its socket left behind.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    RunLoop loop;

    // 1. Who may talk to us; fixed for the life of the process.
    auto allowed = AllowList::load(options.allowedFile);

    Duties duties;
    const auto smc = hardwareSmc();
    // 2. Fan duty: every fan automatic, the last heartbeat now; the sensors feed its
    //    watchdog.
    duties.fans = std::make_shared<FanControl>(smc);
    const auto sensors = std::make_shared<SensorReader>();
    // 3. Charge duty. Without an SMC the later calls simply fail, so the result of
    //    opening it does not matter here.
    velko_smc_open();
    duties.charge = std::make_shared<ChargeControl>(options.chargeFile, smc);

    // 4. The server; access is decided by the allow-list, not by file permissions.
    // Requests in flight share the dispatcher, so it outlives this frame if need be.
    const auto dispatcher = std::make_shared<const Dispatcher>(std::move(allowed), duties);
    auto server = SocketServer::create(
        options.socket,
        [dispatcher](const nlohmann::json& request, int32_t pid, const SocketServer::Reply& reply) {
            reply(dispatcher->handle(request, pid));
        });
    server->setMode(0666);

    // 5.
    if (!server->start()) {
        log("couldn't open socket");
        return 1;
    }
    // 6.
    log("listening; allowed: " + AllowList::joined(dispatcher->allowedPaths()));

    // 7.
    duties.fans->watchdog(loop, sensors);
    // 8.
    duties.charge->start(loop);

    // 9. SIGTERM is handled on this thread, where the controllers' locks may be taken.
    loop.onSignal(SIGTERM, [&] {
        // A stopped helper never leaves fans manual or charging held.
        duties.fans->stop();
        duties.charge->restore();
        ::unlink(options.socket.c_str());
        ::unlink(IPC::boundPath(options.socket).c_str());  // what a long path really bound
        loop.quit();
    });
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);  // a SIGTERM held so far arrives now

    // 10.
    loop.run();
    return 0;
}

}  // namespace velko::helper
