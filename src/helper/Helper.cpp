#include "Helper.hpp"

#include <unistd.h>

#include <csignal>
#include <memory>

#include "AllowList.hpp"
#include "Dispatcher.hpp"
#include "Log.hpp"
#include "RunLoop.hpp"
#include "velko/IPC.hpp"

namespace velko::helper {

int run(const Options& options) {
    RunLoop loop;

    // 1. Who may talk to us; fixed for the life of the process.
    auto allowed = AllowList::load(options.allowedFile);

    Duties duties;
    // 2. Fan duty: the fan controller (empty manual map, heartbeat now) and the
    //    sensor reader for its watchdog go into `duties.fans` here.
    // 3. Charge duty: open the SMC connection (result unchecked), then the charge
    //    controller, which probes its keys and loads `options.chargeFile`, goes into
    //    `duties.charge` here.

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

    // 7. Fan duty: the watchdog's repeating 2.0-second timer is scheduled on `loop` here.
    // 8. Charge duty: the charge policy applies once with force, then its repeating
    //    10.0-second timer is scheduled on `loop` here.

    // 9. SIGTERM is handled on this thread, where the controllers' locks may be taken.
    loop.onSignal(SIGTERM, [&] {
        // Fan duty: all fans back to automatic control here.
        // Charge duty: normal charging restored here.
        ::unlink(options.socket.c_str());
        loop.quit();
    });

    // 10.
    loop.run();
    return 0;
}

}  // namespace velko::helper
