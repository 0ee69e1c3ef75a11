#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Helper.hpp"
#include "Log.hpp"
#include "cvelko/velko.h"
#include "velko/ProgramSetup.hpp"

int main(int argc, char** argv) {
    // SIGTERM is held from the first instruction: a thread started before the helper's
    // handler is in place (the system's readers may start some) would otherwise take a
    // stop asked for meanwhile with the default action and end the process with its
    // socket left behind. run() takes it over; --restore finishes its writes first.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // A daemon whose standard error goes to a pipe must not die when the reader goes
    // away; socket replies already write without the signal.
    std::signal(SIGPIPE, SIG_IGN);
    velko::configureFromEnvironment();

    velko::helper::Options options;
    CLI::App app{"The Velko helper: privileged requests over a local socket", "velko-helper"};
    app.add_option("--socket", options.socket, "Path of the listening socket")
        ->capture_default_str();
    app.add_option("--allowed", options.allowedFile, "Allow-list of client executables")
        ->capture_default_str();
    app.add_option("--charge-file", options.chargeFile, "Charge settings file")
        ->capture_default_str();
    app.add_option("--group", options.group,
                   "Group whose members may change fans and charging (default: velko, else "
                   "sudo and wheel); root always may");
    bool restoreOnly = false;
    app.add_flag("--restore", restoreOnly,
                 "Give every fan back to automatic control and charging back to normal, then exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    // What the hardware layer must be able to put back lives next to the charge settings.
    const auto stateFolder = std::filesystem::path(options.chargeFile).parent_path();
    velko_configure_state(stateFolder.empty() ? "." : stateFolder.c_str(),
                          [](const char* line) { velko::helper::log(line); });

    const int status = restoreOnly ? velko::helper::restore(options) : velko::helper::run(options);
    // Worker threads may still be inside a request: leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
