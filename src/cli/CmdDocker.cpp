// velko docker: containers with their live figures and Docker's disk use; or one
// container action (velko docker stop web-1).

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Command.hpp"
#include "DockerText.hpp"
#include "TextOutput.hpp"
#include "velko/Docker.hpp"
#include "velko/Format.hpp"

namespace velko::cli {
namespace {

// Lists containers and disk use, or runs one action on one container. The parser fills these two
// strings and the callback then reads them: an empty action means the listing, anything else needs
// a target too.
struct DockerOptions {
    std::string action;
    std::string target;
};

void list(const Context& ctx) {
    const auto found = Docker::listing();
    const auto& containers = found.containers;
    const auto& disk = found.diskUse;
    if (ctx.json) {
        printJson(nlohmann::json(found));
        return;
    }
    // Unlike a failed action, an unavailable Docker is no error here: the reason is printed and
    // the command ends normally.
    if (!found.available) {
        std::cout << found.reason << '\n';
        return;
    }
    if (containers.empty()) {
        std::cout << "No containers.\n";
    } else {
        std::cout << containersTable(containers);
    }
    if (!disk.empty()) {
        std::cout << '\n';
        std::cout << diskUseTable(disk);
    }
}

static Registrar dockerReg{
    800, [](CLI::App& root, Context& ctx) {
        // Shared with the callback, which runs after this function has returned; a plain local
        // would leave the parser writing to a destroyed object.
        auto options = std::make_shared<DockerOptions>();
        std::string verbs;
        for (const auto& v : Docker::actions()) verbs += (verbs.empty() ? "" : ", ") + v;
        auto* sub = root.add_subcommand(
            "docker", "List Docker containers and disk use, or act on one container");
        sub->add_option("ACTION", options->action, "One of " + verbs)
            ->check(CLI::IsMember(Docker::actions()));
        sub->add_option("TARGET", options->target, "The container's name or id");
        sub->callback([&ctx, options] {
            if (options->action.empty()) {
                list(ctx);
                return;
            }
            // TARGET cannot be marked as required on the option itself, because the plain listing
            // takes none.
            if (options->target.empty()) throw CLI::RequiredError("TARGET");
            if (!Docker::available()) throw Failure("Docker is not installed");
            const bool ok = Docker::action(options->action, options->target);
            if (ctx.json) {
                printJson(ok);
                // The JSON result, false, is printed before the throw, so the caller gets both a
                // document and a failed command.
                if (!ok)
                    throw Failure("docker " + options->action + " " + options->target + " failed");
                return;
            }
            if (!ok) throw Failure("docker " + options->action + " " + options->target + " failed");
            std::cout << "docker " << options->action << " " << options->target << ": done\n";
        });
    }};

}  // namespace
}  // namespace velko::cli
