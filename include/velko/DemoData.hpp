#pragma once
// Demonstration data: a fixed, gently moving set of well-known apps that replaces the
// real app list when the program is started with "--demo-data". Only the app list is
// replaced; the rest of a snapshot stays real, and the real macOS group is kept.

#include <cstdint>
#include <string>
#include <vector>

#include "velko/Models.hpp"

namespace velko::DemoData {

// True when one of the arguments is exactly "--demo-data" ("--demo-data=1" is not).
bool wanted(const std::vector<std::string>& arguments);

// The program's command-line arguments, argv[0] included. Programs call this at
// start-up, before anything asks `on`; arguments given after that are ignored.
void setArguments(int argc, const char* const* argv);

// Demo mode: decided from the program's arguments at first use and fixed for the
// life of the process (false when the program gave none).
bool on();

// The demo app list for the Monitor's `tick`: eight groups of fifteen processes whose
// CPU follows a sine of about nine ticks (±12 %) and whose Teams WebView memory climbs
// by a third over 600 ticks, then starts again. The first "system:macOS" group of
// `keepSystem`, when there is one, follows unchanged as a ninth group.
std::vector<AppGroup> apps(int64_t tick, const std::vector<AppGroup>& keepSystem);

// Replaces the snapshot's app list with the demo list for `tick`, keeping its real
// macOS group; everything else stays as sampled. Callers check `on` first:
//   if (DemoData::on()) DemoData::overlay(snapshot, monitor.tick());
void overlay(Snapshot& snapshot, int64_t tick);

}  // namespace velko::DemoData
