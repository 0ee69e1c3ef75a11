// velko volumes: every mounted volume, the apps holding files open on it, and whether
// it can be ejected.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "DevicesText.hpp"
#include "TextOutput.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/DevTools.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/NetDiskReaders.hpp"
#include "velko/ProcessReader.hpp"

namespace velko::cli {
namespace {

static Registrar volumesReg{
    1200, "volumes", "List volumes with the apps holding files open on them",
    [](const Context& ctx) {
        auto files = FDReader::openFiles(allProcessIds());
        std::vector<int32_t> holders;
        for (const auto& f : files)
            if (holders.empty() || holders.back() != f.pid) holders.push_back(f.pid);
        // Grouping the holders needs only who they are, not what they use.
        const auto processes = sampleHolders(holders, true);
        std::vector<std::string> unlisted;
        auto volumes = DiskReader::volumes(&unlisted);
        showRows(ctx,
                 OpenFilesScanner::place(std::move(files), processes, AppGrouper::group(processes),
                                         volumes, unlisted),
                 "No volumes found.\n", volumesText);
    }};

}  // namespace
}  // namespace velko::cli
