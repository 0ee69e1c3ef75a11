#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/System.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Docker.hpp"
#include "velko/Shell.hpp"

namespace velko::ContainerNames {
namespace {

using Clock = std::chrono::steady_clock;
using Names = std::map<std::string, std::string>;

constexpr auto askInterval = std::chrono::seconds(30);
// How long a tick waits for a fresh answer before it goes on with the short id.
constexpr auto answerWait = std::chrono::milliseconds(250);
constexpr double clientTimeout = 5.0;

struct Engine {
    Names names;
    std::optional<Clock::time_point> asked;
    std::shared_future<Names> pending;
};

struct State {
    std::mutex lock;
    std::shared_ptr<platform::Commands> commands;  // the answers belong to the runner of the moment
    std::map<std::string, Engine> engines;

    // Under `lock`: the pending answer, when it is in, joins the kept names.
    void collect(Engine& e) {
        if (!e.pending.valid() ||
            e.pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        for (auto& [id, name] : e.pending.get()) e.names[id] = name;
        e.pending = {};
    }
};

State& state() {
    static State s;
    return s;
}

// The clients whose `ps` lists ids and names alike.
bool askable(const std::string& engine) { return engine == "docker" || engine == "podman"; }

}  // namespace

std::optional<std::string> name(const std::string& engine, const std::string& id) {
    if (!askable(engine) || id.empty()) return std::nullopt;
    auto& s = state();
    std::shared_future<Names> waiting;
    {
        std::lock_guard guard(s.lock);
        if (auto commands = platform::system().commands; commands != s.commands) {
            s.commands = commands;
            s.engines.clear();
        }
        Engine& e = s.engines[engine];
        s.collect(e);
        if (auto it = e.names.find(id); it != e.names.end()) return it->second;
        const auto now = Clock::now();
        if (e.pending.valid() || (e.asked && now - *e.asked < askInterval)) return std::nullopt;
        if (!Shell::which(engine)) {
            e.asked = now;
            return std::nullopt;
        }
        e.asked = now;
        try {
            e.pending = std::async(std::launch::async, [engine] {
                            return Docker::containerNames(engine, clientTimeout);
                        }).share();
        } catch (const std::system_error&) {
            return std::nullopt;  // no thread to be had: a later call asks again
        }
        waiting = e.pending;
    }
    if (waiting.wait_for(answerWait) != std::future_status::ready) return std::nullopt;
    std::lock_guard guard(s.lock);
    Engine& e = s.engines[engine];
    s.collect(e);
    auto it = e.names.find(id);
    return it == e.names.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void settle() {
    auto& s = state();
    std::vector<std::shared_future<Names>> out;
    {
        std::lock_guard guard(s.lock);
        for (auto& [engine, e] : s.engines)
            if (e.pending.valid()) out.push_back(e.pending);
    }
    for (auto& f : out) f.wait();
    std::lock_guard guard(s.lock);
    for (auto& [engine, e] : s.engines) s.collect(e);
}

}  // namespace velko::ContainerNames
