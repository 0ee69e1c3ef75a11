// velko volumes: every mounted volume, the apps holding files open on it, and whether
// it can be ejected.

#include <iostream>
#include <string>
#include <vector>

#include "Command.hpp"
#include "velko/DevTools.hpp"
#include "velko/Format.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/NetDiskReaders.hpp"

namespace velko::cli {
namespace {

// Files listed per app before the rest is summed up.
constexpr size_t filesShown = 5;

static Registrar reg{1200, [](CLI::App& root, Context& ctx) {
    auto* sub = root.add_subcommand("volumes", "List volumes with the apps holding files open on them");
    sub->callback([&ctx] {
        // Only the processes holding files, and what their grouping looks at, are sampled.
        ProcessReader reader;
        reader.netEnabled = false;
        const auto processes = reader.sampleFor(FDReader::fileHolders(ProcInfo::allPids()));
        auto usage = OpenFilesScanner::scan(processes, AppGrouper::group(processes), DiskReader::volumes());
        if (ctx.json) {
            printJson(nlohmann::json(usage));
            return;
        }
        if (usage.empty()) {
            std::cout << "No volumes found.\n";
            return;
        }
        for (const auto& u : usage) {
            const auto& v = u.volume;
            std::cout << v.name << " (" << v.path << ")  " << Fmt::bytes(v.used(), 1) << " of "
                      << Fmt::bytes(v.total, 1) << " used";
            if (v.isRemovable) std::cout << ", removable";
            std::cout << '\n';
            if (u.canEject()) {
                std::cout << "  Can be ejected: no open files\n";
                continue;
            }
            std::cout << "  In use by " << u.apps.size() << (u.apps.size() == 1 ? " app" : " apps") << '\n';
            for (const auto& [app, files] : u.apps) {
                std::cout << "  " << app << " (" << files.size() << (files.size() == 1 ? " file" : " files") << ")\n";
                for (size_t i = 0; i < files.size() && i < filesShown; ++i) std::cout << "    " << files[i].path << '\n';
                if (files.size() > filesShown) std::cout << "    … and " << files.size() - filesShown << " more\n";
            }
        }
    });
}};

}  // namespace
}  // namespace velko::cli
