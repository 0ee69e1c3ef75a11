// velko projects: source projects with their running processes and ports, idle
// servers, idle terminals, stuck processes and who holds each listening port.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Command.hpp"
#include "ProjectsText.hpp"
#include "TextOutput.hpp"
#include "velko/Monitor.hpp"
#include "velko/ProjectTracker.hpp"

namespace velko::cli {
namespace {

// Samples the processes, has a ProjectTracker group them into projects and prints the resulting
// scan as JSON or text. With a wait above zero it samples and scans twice, and only the second
// scan is printed. One Monitor and one tracker serve the whole run.
static Registrar projectsReg{
    700, [](CLI::App& root, Context& ctx) {
        auto wait = std::make_shared<double>(0);
        auto* sub = root.add_subcommand("projects",
                                        "List projects with their processes and ports, idle "
                                        "terminals, stuck processes and port owners.\n"
                                        "Idle servers (15 min), idle terminals (1 h) and stuck "
                                        "processes (10 min) are judged by how long a\n"
                                        "process's CPU time has stood still. A single scan cannot "
                                        "judge that, so by default nothing is\n"
                                        "reported idle or stuck; with --wait S the command scans "
                                        "twice, S seconds apart, and judges from\n"
                                        "the first scan on.");
        sub->add_option("--wait", *wait,
                        "Seconds between a first and a second scan (default 0: one scan)")
            ->check(CLI::Range(0.0, 86400.0));
        sub->callback([&ctx, wait] {
            Monitor monitor;
            // Declared outside the branch because the first scan must leave its observations in
            // the same tracker that makes the second; a new tracker would have nothing to compare
            // with.
            ProjectTracker tracker;
            Snapshot snapshot = monitor.warmSample(true, oneShotRateSeconds);
            if (*wait > 0) {
                // The result is dropped on purpose, as this scan only sets the starting point.
                tracker.scan(monitor.processes(), snapshot.apps);
                std::this_thread::sleep_for(std::chrono::duration<double>(*wait));
                // Replaces the earlier snapshot, so the final scan sees apps and processes from
                // the same, later sample.
                snapshot = monitor.sample(true);
            }
            // Without a wait this is the only scan and uses the warmed sample from above.
            const ProjectScan scan = tracker.scan(monitor.processes(), snapshot.apps);
            if (ctx.json) {
                printJson(nlohmann::json(scan));
                return;
            }
            std::cout << projectsText(scan, currentInstant());
        });
    }};

}  // namespace
}  // namespace velko::cli
