/*
 * Builds rows of text cells for containers and Docker's disk use, headings first, and leaves the
 * layout to `table`.
 */
#include "DockerText.hpp"

#include "TextOutput.hpp"
#include "velko/Format.hpp"

namespace velko::cli {

std::string containersTable(const std::vector<Container>& containers) {
    std::vector<std::vector<std::string>> cells{
        {"NAME", "IMAGE", "STATE", "STATUS", "CPU", "MEMORY", "PROJECT", "PORTS"}};
    for (const auto& c : containers) {
        // Memory of 0 shows as "-", and a limit of 0 adds nothing after it.
        std::string memory = c.memory ? Fmt::bytes(c.memory, 1) : "-";
        if (c.memoryLimit) memory += " / " + Fmt::bytes(c.memoryLimit, 1);
        // An unnamed container goes by the first 12 characters of its id; a shorter id is taken
        // whole.
        cells.push_back({c.name.empty() ? c.id.substr(0, 12) : c.name, c.image, c.state, c.status,
                         c.state == "running" ? Fmt::percent(c.cpu, 1) : "-", memory, c.project,
                         c.ports});
    }
    return table(cells, {false, false, false, false, true, true});
}

std::string diskUseTable(const std::vector<DockerDiskUse>& disk) {
    std::vector<std::vector<std::string>> cells{{"TYPE", "TOTAL", "ACTIVE", "SIZE", "RECLAIMABLE"}};
    for (const auto& d : disk)
        cells.push_back(
            {d.type, std::to_string(d.total), std::to_string(d.active), d.size, d.reclaimable});
    return table(cells, {false, true, true, true, true});
}

}  // namespace velko::cli
