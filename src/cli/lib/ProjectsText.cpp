/*
 * Renders a project scan as plain text in one pass from top to bottom. Each section collects its
 * rows as strings, headings first, and hands them to table() for layout. The stuck section walks
 * the projects' processes a second time, so a stuck process shows up both under its project and in
 * that list.
 */
#include "ProjectsText.hpp"

#include <sstream>
#include <vector>

#include "TextOutput.hpp"
#include "velko/Format.hpp"

namespace velko::cli {
namespace {

std::string joined(const std::vector<int>& ports) {
    std::string out;
    for (int p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
    return out;
}

}  // namespace

std::string projectsText(const ProjectScan& scan, Instant now) {
    std::ostringstream out;
    // This line speaks for the projects alone; the terminals and ports below are still printed
    // when there are some.
    if (scan.projects.empty()) out << "No projects with running processes.\n";
    for (const auto& project : scan.projects) {
        out << project.name << "  " << project.path << "  CPU " << Fmt::cpu(project.cpu())
            << "  Memory " << Fmt::bytes(project.memory(), 1);
        if (!project.ports().empty()) out << "  Ports " << joined(project.ports());
        out << '\n';
        std::vector<std::vector<std::string>> cells{
            {"  PID", "NAME", "CPU", "MEMORY", "PORTS", "STARTED BY", "STATE"}};
        for (const auto& d : project.processes) {
            std::string state;
            // Stuck wins over idle when both hold. Reading *idleSince relies on isIdle() being
            // true just for processes that have that time set.
            if (d.isStuck)
                state = "stuck";
            else if (d.isIdle(now))
                state = "idle for " + Fmt::duration(now - *d.idleSince);
            // The two leading spaces are part of the cell, which indents the table under its
            // project's line.
            cells.push_back({"  " + std::to_string(d.pid), d.name, Fmt::cpu(d.cpu),
                             Fmt::bytes(d.memory, 1), joined(d.ports), d.startedBy, state});
        }
        out << table(cells, {true, false, true, true});
    }
    if (!scan.terminals.empty()) {
        out << "\nIdle terminals\n";
        std::vector<std::vector<std::string>> cells{{"  PID", "APP", "IDLE FOR", "DIRECTORY"}};
        for (const auto& t : scan.terminals)
            cells.push_back({"  " + std::to_string(t.pid), t.app, Fmt::duration(t.idleFor), t.cwd});
        out << table(cells, {true, false, true});
    }
    std::vector<std::vector<std::string>> stuck{{"  PID", "NAME", "PROJECT", "COMMAND"}};
    for (const auto& project : scan.projects)
        for (const auto& d : project.processes)
            if (d.isStuck)
                stuck.push_back({"  " + std::to_string(d.pid), d.name, project.name, d.command});
    // The heading row is already in the list, so a size of 1 means that nothing is stuck.
    if (stuck.size() > 1) {
        out << "\nStuck processes\n" << table(stuck, {true});
    }
    if (!scan.ports.empty()) {
        out << "\nListening ports\n";
        std::vector<std::vector<std::string>> cells{{"  PORT", "PID", "HELD BY", "NAME", ""}};
        // A port whose holder has no name shows its process name instead.
        for (const auto& o : scan.ports)
            cells.push_back({"  " + std::to_string(o.port.port), std::to_string(o.port.pid),
                             o.holderKind, o.holderName.empty() ? o.port.processName : o.holderName,
                             o.idle ? "idle" : ""});
        out << table(cells, {true, true});
    }
    return out.str();
}

}  // namespace velko::cli
