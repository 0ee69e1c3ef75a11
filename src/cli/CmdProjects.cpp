// velko projects: source projects with their running processes and ports, idle
// servers, idle terminals, stuck processes and who holds each listening port.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Command.hpp"
#include "TextOutput.hpp"
#include "velko/Format.hpp"
#include "velko/Monitor.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {
namespace {

std::string joined(const std::vector<int>& ports) {
    std::string out;
    for (int p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
    return out;
}

void print(const ProjectScan& scan, Instant now) {
    if (scan.projects.empty()) std::cout << "No projects with running processes.\n";
    for (const auto& project : scan.projects) {
        std::cout << project.name << "  " << project.path << "  CPU " << Fmt::cpu(project.cpu()) << "  Memory "
                  << Fmt::bytes(project.memory(), 1);
        if (!project.ports().empty()) std::cout << "  Ports " << joined(project.ports());
        std::cout << '\n';
        std::vector<std::vector<std::string>> cells{{"  PID", "NAME", "CPU", "MEMORY", "PORTS", "STARTED BY", "STATE"}};
        for (const auto& d : project.processes) {
            std::string state;
            if (d.isStuck) state = "stuck";
            else if (d.isIdle(now)) state = "idle for " + Fmt::duration(now - *d.idleSince);
            cells.push_back({"  " + std::to_string(d.pid), d.name, Fmt::cpu(d.cpu), Fmt::bytes(d.memory, 1),
                             joined(d.ports), d.startedBy, state});
        }
        std::cout << table(cells, {true, false, true, true});
    }
    if (!scan.terminals.empty()) {
        std::cout << "\nIdle terminals\n";
        std::vector<std::vector<std::string>> cells{{"  PID", "APP", "IDLE FOR", "DIRECTORY"}};
        for (const auto& t : scan.terminals)
            cells.push_back({"  " + std::to_string(t.pid), t.app, Fmt::duration(t.idleFor), t.cwd});
        std::cout << table(cells, {true, false, true});
    }
    std::vector<std::vector<std::string>> stuck{{"  PID", "NAME", "PROJECT", "COMMAND"}};
    for (const auto& project : scan.projects)
        for (const auto& d : project.processes)
            if (d.isStuck) stuck.push_back({"  " + std::to_string(d.pid), d.name, project.name, d.command});
    if (stuck.size() > 1) {
        std::cout << "\nStuck processes\n" << table(stuck, {true});
    }
    if (!scan.ports.empty()) {
        std::cout << "\nListening ports\n";
        std::vector<std::vector<std::string>> cells{{"  PORT", "PID", "HELD BY", "NAME", ""}};
        for (const auto& o : scan.ports)
            cells.push_back({"  " + std::to_string(o.port.port), std::to_string(o.port.pid), o.holderKind,
                             o.holderName.empty() ? o.port.processName : o.holderName, o.idle ? "idle" : ""});
        std::cout << table(cells, {true, true});
    }
}

static Registrar reg{700, [](CLI::App& root, Context& ctx) {
    auto wait = std::make_shared<double>(0);
    auto* sub = root.add_subcommand(
        "projects",
        "List projects with their processes and ports, idle terminals, stuck processes and port owners.\n"
        "Idle servers (15 min), idle terminals (1 h) and stuck processes (10 min) are judged by how long a\n"
        "process's CPU time has stood still. A single scan cannot judge that, so by default nothing is\n"
        "reported idle or stuck; with --wait S the command scans twice, S seconds apart, and judges from\n"
        "the first scan on.");
    sub->add_option("--wait", *wait, "Seconds between a first and a second scan (default 0: one scan)")
        ->check(CLI::Range(0.0, 86400.0));
    sub->callback([&ctx, wait] {
        Monitor monitor;
        ProjectTracker tracker;
        Snapshot snapshot = monitor.warmSample(true, oneShotRateSeconds);
        if (*wait > 0) {
            tracker.scan(monitor.processes(), snapshot.apps);
            std::this_thread::sleep_for(std::chrono::duration<double>(*wait));
            snapshot = monitor.sample(true);
        }
        const ProjectScan scan = tracker.scan(monitor.processes(), snapshot.apps);
        if (ctx.json) {
            printJson(nlohmann::json(scan));
            return;
        }
        print(scan, currentInstant());
    });
}};

}  // namespace
}  // namespace velko::cli
