#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Command.hpp"
#include "velko/DemoData.hpp"
#include "velko/Json.hpp"
#include "velko/ProgramSetup.hpp"

namespace velko::cli {
namespace {

struct Registered {
    int order;
    Setup setup;
    std::vector<std::string> alone;
};

std::vector<Registered>& registry() {
    static std::vector<Registered> commands;
    return commands;
}

// The command's words on the command line: the words that are not options, in order.
// Only the global flags, which take no value, may come before the command.
bool namesAlone(int argc, char** argv, const std::vector<std::string>& alone) {
    if (alone.empty()) return false;
    size_t matched = 0;
    for (int i = 1; i < argc && matched < alone.size(); ++i) {
        const std::string_view word = argv[i];
        if (!word.empty() && word.front() == '-') {
            if (matched == 0 && word != "--json" && word != "--demo-data") return false;
            continue;
        }
        if (word != alone[matched]) return false;
        ++matched;
    }
    return matched == alone.size();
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

Registrar::Registrar(int order, Setup setup, std::vector<std::string> alone) {
    registry().push_back(Registered{order, std::move(setup), std::move(alone)});
}

Registrar::Registrar(int order, std::string name, std::string help,
                     std::function<void(const Context& ctx)> run)
    : Registrar(order, [name = std::move(name), help = std::move(help), run = std::move(run)](
                           CLI::App& root, Context& ctx) {
          root.add_subcommand(name, help)->callback([&ctx, run] { run(ctx); });
      }) {}

}  // namespace velko::cli

int main(int argc, char** argv) {
    using namespace velko::cli;
    for (const auto& handler : earlyHandlers()) handler(argc, argv);
    // Asked by scripts and packagers before anything else: nothing to set up for it.
    const std::string version = std::string("velko ") + VELKO_VERSION;
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << version << std::endl;
        return 0;
    }
    velko::configureFromEnvironment();

    CLI::App app{"Velko: a machine monitor", "velko"};
    app.set_version_flag("--version", version);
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
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    const auto alone = std::find_if(commands.begin(), commands.end(), [&](const Registered& r) {
        return namesAlone(argc, argv, r.alone);
    });
    if (alone != commands.end())
        alone->setup(app, ctx);
    else
        for (auto& command : commands) command.setup(app, ctx);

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
