#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "Command.hpp"
#include "velko/DemoData.hpp"
#include "velko/Json.hpp"
#include "velko/ProgramSetup.hpp"

namespace velko::cli {
namespace {

std::vector<std::pair<int, Setup>>& registry() {
    static std::vector<std::pair<int, Setup>> commands;
    return commands;
}

}  // namespace

bool wantsDashboard() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDIN_FILENO) == 1 && term != nullptr &&
           *term != '\0' && std::string_view(term) != "dumb";
}

std::vector<std::function<void(int, char**)>>& earlyHandlers() {
    static std::vector<std::function<void(int, char**)>> handlers;
    return handlers;
}

EarlyHandler::EarlyHandler(std::function<void(int, char**)> handler) {
    earlyHandlers().push_back(std::move(handler));
}

Registrar::Registrar(int order, Setup setup) { registry().emplace_back(order, std::move(setup)); }

}  // namespace velko::cli

int main(int argc, char** argv) {
    using namespace velko::cli;
    for (const auto& handler : earlyHandlers()) handler(argc, argv);
    velko::configureFromEnvironment();

    CLI::App app{"Velko: a machine monitor", "velko"};
    app.set_version_flag("--version", std::string("velko ") + VELKO_VERSION);
    app.require_subcommand(0, 1);
    app.fallthrough();
    Context ctx;
    app.add_flag("--json", ctx.json, "Print one JSON document instead of text");
    // Demo mode is decided once from the exact argument "--demo-data"; CLI11 would also
    // take "--demo-data=1", which must not turn it on, so the flag only documents it.
    velko::DemoData::setArguments(argc, argv);
    ctx.demoData = velko::DemoData::on();
    bool demoFlag = false;
    app.add_flag("--demo-data", demoFlag, "Replace the app list with demonstration data");

    auto& commands = registry();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, setup] : commands) setup(app, ctx);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    } catch (const Failure& e) {
        std::cerr << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    if (app.get_subcommands().empty()) {
        // No command: the live dashboard for a person at a terminal, the status for
        // scripts and pipes.
        std::vector<const char*> again(argv, argv + argc);
        again.push_back(wantsDashboard() ? "watch" : "status");
        app.clear();
        try {
            app.parse(static_cast<int>(again.size()), again.data());
        } catch (const CLI::ParseError& e) {
            app.exit(e);
            return 2;
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
    }
    return 0;
}
