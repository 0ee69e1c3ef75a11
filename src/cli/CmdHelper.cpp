// velko helper …: talks to the privileged helper over its socket.
//
// This file creates the "helper" command and its "ping" subcommand. Other helper
// subcommands live in their own files and attach to the same command with
// `root.get_subcommand("helper")` from a registrar ordered after this one.

#include <iostream>
#include <memory>
#include <string>

#include "Command.hpp"
#include "HelperRequests.hpp"
#include "velko/IPC.hpp"

namespace {

struct PingOptions {
    std::string socket = velko::IPC::helperSocket;
};

static velko::cli::Registrar helperReg{
    900, [](CLI::App& root, velko::cli::Context& ctx) {
        auto* helper = root.add_subcommand("helper", "Talk to the privileged helper");
        helper->require_subcommand(1);

        auto options = std::make_shared<PingOptions>();
        auto* ping = helper->add_subcommand("ping", "Show the running helper's version");
        ping->add_option("--socket", options->socket, "The helper's socket")->capture_default_str();
        ping->callback([&ctx, options] {
            const auto ping =
                velko::cli::readPing(velko::IPC::request(options->socket, {{"cmd", "ping"}}, 1));
            if (!ping.version) throw velko::cli::Failure(ping.failure);
            if (ctx.json) {
                velko::cli::printJson(*ping.version);
            } else {
                std::cout << "velko-helper " << *ping.version << '\n';
            }
        });
    }};

}  // namespace
