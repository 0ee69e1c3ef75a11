#include "velko/DemoData.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"

namespace velko::DemoData {
namespace {

struct DemoProcess {
    int32_t pid;
    const char* name;
    double cpuBase;     // percent of one core
    double memoryBase;  // MB; 0 for the WebView, whose memory grows with the tick
    double netIn;
    double netOut;
    int64_t threads;
};

struct DemoApp {
    const char* id;
    const char* name;
    const char* bundlePath;
    size_t first;  // index of its first process
    size_t count;
};

constexpr DemoProcess kProcesses[] = {
    {41001, "Google Chrome Helper (Renderer)", 52, 2300, 921600, 108000, 380},
    {41002, "Google Chrome Helper (GPU)", 9.8, 380, 0, 0, 40},
    {41003, "Google Chrome", 6.2, 410, 204800, 24000, 90},
    {41004, "Google Chrome Helper", 2.6, 200, 0, 0, 47},
    {41005, "Microsoft Teams WebView", 9.1, 0, 184320, 21600, 140},
    {41006, "Microsoft Teams", 5.1, 700, 0, 0, 70},
    {41007, "Spotify", 3.2, 620, 40960, 4800, 90},
    {41008, "Spotify Helper", 0.9, 480, 0, 0, 50},
    {41009, "Safari", 1.4, 520, 20480, 2400, 60},
    {41010, "Safari Web Content", 0.8, 300, 0, 0, 28},
    {41011, "photoanalysisd", 4.1, 420, 0, 0, 40},
    {41012, "Photos", 0.7, 290, 0, 0, 21},
    {41013, "Music", 1.1, 260, 0, 0, 30},
    {41014, "Mail", 0.6, 240, 0, 0, 24},
    {41015, "Notes", 0.3, 150, 0, 0, 12},
};
constexpr size_t kWebView = 4;

constexpr DemoApp kApps[] = {
    {"com.google.Chrome", "Google Chrome", "/Applications/Google Chrome.app", 0, 4},
    {"com.microsoft.teams2", "Microsoft Teams", "/Applications/Microsoft Teams.app", 4, 2},
    {"com.spotify.client", "Spotify", "/Applications/Spotify.app", 6, 2},
    {"com.apple.Safari", "Safari", "/Applications/Safari.app", 8, 2},
    {"com.apple.Photos", "Photos", "/System/Applications/Photos.app", 10, 2},
    {"com.apple.Music", "Music", "/System/Applications/Music.app", 12, 1},
    {"com.apple.mail", "Mail", "/System/Applications/Mail.app", 13, 1},
    {"com.apple.Notes", "Notes", "/System/Applications/Notes.app", 14, 1},
};

constexpr double kMB = 1048576.0;

std::mutex argumentsMutex;
std::vector<std::string>& programArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

bool wanted(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--demo-data") != arguments.end();
}

void setArguments(int argc, const char* const* argv) {
    std::lock_guard lock(argumentsMutex);
    auto& arguments = programArguments();
    arguments.clear();
    for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);
}

bool on() {
    static const bool value = [] {
        std::lock_guard lock(argumentsMutex);
        return wanted(programArguments());
    }();
    return value;
}

std::vector<AppGroup> apps(int64_t tick, const std::vector<AppGroup>& keepSystem) {
    const Instant started = platform::system().clock->now() - 7200;
    const double b = 0.7 * static_cast<double>(tick);
    const double webViewMB = 1200 * (1 + static_cast<double>(tick % 600) / 900);

    std::vector<AppGroup> groups;
    groups.reserve(std::size(kApps) + 1);
    for (const auto& app : kApps) {
        AppGroup g{app.id, app.name, std::string(app.id), std::string(app.bundlePath), {}};
        for (size_t k = app.first; k < app.first + app.count; ++k) {
            const DemoProcess& p = kProcesses[k];
            const double f = 1 + 0.12 * std::sin(b + 1.9 * static_cast<double>(k + 1));
            const double memoryMB = k == kWebView ? webViewMB : p.memoryBase;
            ProcessSample s;
            s.pid = p.pid;
            s.ppid = 1;
            s.uid = 501;
            s.user = "demo";
            s.name = p.name;
            s.path = app.bundlePath;
            s.cpu = std::max(f * p.cpuBase, 0.1);
            s.memory = static_cast<uint64_t>(std::max(f * memoryMB, 0.1) * kMB);
            s.powerW = s.cpu / 40;
            s.gpu = 0;
            s.diskReadBps = 0;
            s.diskWriteBps = 0;
            s.diskWritten = 0;
            s.netInBps = p.netIn;
            s.netOutBps = p.netOut;
            s.threads = p.threads;
            s.startTime = started;
            s.idleWakeups = 2;
            s.suspended = false;
            s.responsiblePid = p.pid;
            s.cpuTime = 600;
            g.processes.push_back(std::move(s));
        }
        groups.push_back(std::move(g));
    }
    const std::string systemKey = AppGrouper::systemKey();
    auto system = std::find_if(keepSystem.begin(), keepSystem.end(),
                               [&](const AppGroup& g) { return g.id == systemKey; });
    if (system != keepSystem.end()) groups.push_back(*system);
    return groups;
}

void overlay(Snapshot& snapshot, int64_t tick) { snapshot.apps = apps(tick, snapshot.apps); }

}  // namespace velko::DemoData
