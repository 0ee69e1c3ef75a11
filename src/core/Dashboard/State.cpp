// The dashboard's state: the filter in force, the rows of the tables, and what each
// key does.

#include <algorithm>
#include <charconv>

#include "velko/Dashboard.hpp"
#include "velko/Queries.hpp"
#include "velko/Text.hpp"

namespace velko::Dashboard {
namespace {

// The history chart's range keys, "1" to "4".
constexpr HistoryRange chartRangeKeys[] = {HistoryRange::hour, HistoryRange::day,
                                           HistoryRange::week, HistoryRange::month};

bool isInteger(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    return ec == std::errc{} && end == s.data() + s.size();
}

void pushCapped(std::vector<double>& values, double v, size_t capacity) {
    values.push_back(v);
    if (values.size() > capacity)
        values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(capacity));
}

double processValue(Metric metric, const ProcessSample& p) {
    switch (metric) {
        case Metric::cpu:
            return p.cpu;
        case Metric::memory:
            return static_cast<double>(p.memory);
        case Metric::power:
            return p.powerW;
        case Metric::gpu:
            return p.gpu;
        case Metric::disk:
            return p.diskReadBps + p.diskWriteBps;
        case Metric::network:
            return p.netInBps + p.netOutBps;
    }
    return 0;
}

size_t rowCount(const Inputs& inputs, const State& state) {
    if (state.inspectPid) return 0;
    switch (state.view) {
        case View::apps:
            return visibleApps(inputs, state).size();
        case View::processes:
            return visibleProcesses(inputs, state).size();
        case View::ports:
            return inputs.ports.size();
        case View::agents:
            return inputs.agents.sessions.size();
        case View::history:
            return 0;
    }
    return 0;
}

const AppGroup* selectedApp(const Inputs& inputs, const State& state) {
    if (state.view == View::apps) {
        auto apps = visibleApps(inputs, state);
        return state.selected < apps.size() ? apps[state.selected] : nullptr;
    }
    if (state.view == View::processes) {
        auto rows = visibleProcesses(inputs, state);
        return state.selected < rows.size() ? rows[state.selected].app : nullptr;
    }
    return nullptr;
}

void popCharacter(std::string& s) {
    while (!s.empty()) {
        const bool continuation = (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80;
        s.pop_back();
        if (!continuation) break;
    }
}

void appendCodePoint(std::string& s, int cp) {
    const auto c = static_cast<uint32_t>(cp);
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool needsPorts(const FilterQuery& q) {
    return std::any_of(q.terms.begin(), q.terms.end(), [](const FilterQuery::Term& t) {
        // A bare number also matches a listening port.
        return t.kind == FilterQuery::Term::Kind::port ||
               (t.kind == FilterQuery::Term::Kind::text && isInteger(t.text));
    });
}

}  // namespace

const char* viewTitle(View view) {
    switch (view) {
        case View::apps:
            return "Apps";
        case View::processes:
            return "Processes";
        case View::ports:
            return "Ports";
        case View::agents:
            return "Agents";
        case View::history:
            return "History";
    }
    return "";
}

void Trails::push(const Snapshot& s) {
    pushCapped(cpu, s.cpu.total, capacity);
    pushCapped(netIn, s.network.downBps, capacity);
    pushCapped(netOut, s.network.upBps, capacity);
    pushCapped(diskRead, s.disk.readBps, capacity);
    pushCapped(diskWrite, s.disk.writeBps, capacity);
    if (cores.size() != s.cpu.cores.size()) cores.assign(s.cpu.cores.size(), {});
    for (size_t i = 0; i < cores.size(); ++i) pushCapped(cores[i], s.cpu.cores[i].load, capacity);
}

std::string filterError(std::string_view text) {
    // What the language itself cannot read, in its own words.
    const auto unreadable = FilterQuery::unreadableTerms(text);
    if (!unreadable.empty()) return unreadable.front();
    // And what is half typed: the language would take these as plain words and match
    // nothing, which in a live filter would blank the table at every keystroke.
    for (const auto& token : FilterQuery::tokenize(text)) {
        if (token.front() == '/' && (token.size() < 3 || token.back() != '/'))
            return "unclosed regular expression " + token + " (end it with /)";
        const std::string low = text::lowercased(token);
        if (low.starts_with("user:") && low.size() == 5)
            return "user: needs a user name, as in user:root";
        if (low.starts_with("is:") && low != "is:suspended" && low != "is:new")
            return "is: takes suspended or new, not " + token.substr(3);
        for (std::string_view field : {"memory", "mem", "cpu", "gpu", "power", "disk", "net"}) {
            if (!low.starts_with(field) || low.size() == field.size()) continue;
            std::string_view rest = std::string_view(low).substr(field.size());
            if (rest.front() != '<' && rest.front() != '>' && rest.front() != '=') continue;
            rest.remove_prefix(rest.size() > 1 && rest[1] == '=' && rest.front() != '=' ? 2 : 1);
            if (!FilterQuery::readsAsValue(rest))
                return std::string(field) + " needs a number to compare with, as in " +
                       std::string(field) + (field == "mem" || field == "memory" ? ">2gb" : ">50");
            break;
        }
    }
    return "";
}

bool State::setFilter(const std::string& text) {
    draft = text;
    filterError = Dashboard::filterError(text);
    if (!filterError.empty()) return false;
    filter = text;
    query = FilterQuery(text);
    selected = 0;
    return true;
}

PortsMap portsMap(const std::vector<ListeningPort>& ports) {
    PortsMap map;
    for (const auto& l : ports) {
        auto& list = map[l.pid];
        if (std::find(list.begin(), list.end(), l.port) == list.end()) list.push_back(l.port);
    }
    return map;
}

std::vector<const AppGroup*> visibleApps(const Inputs& inputs, const State& state) {
    const PortsMap ports = state.query.isEmpty() ? PortsMap{} : portsMap(inputs.ports);
    std::vector<const AppGroup*> out;
    for (const auto& g : inputs.snapshot.apps)
        if (state.query.matches(g, ports)) out.push_back(&g);
    const Metric m = state.metric;
    std::stable_sort(out.begin(), out.end(), [&](const AppGroup* a, const AppGroup* b) {
        const double x = m.value(*a), y = m.value(*b);
        if (x != y) return x > y;
        return a->name < b->name;
    });
    return out;
}

std::vector<ProcessRow> visibleProcesses(const Inputs& inputs, const State& state) {
    const PortsMap ports = state.query.isEmpty() ? PortsMap{} : portsMap(inputs.ports);
    std::vector<ProcessRow> out;
    for (const auto& g : inputs.snapshot.apps) {
        if (state.openApp && g.id != *state.openApp) continue;
        for (const auto& p : g.processes)
            if (state.query.isEmpty() || state.query.matches(p, g.name, ports))
                out.push_back({&p, &g});
    }
    const Metric m = state.metric;
    std::stable_sort(out.begin(), out.end(), [&](const ProcessRow& a, const ProcessRow& b) {
        const double x = processValue(m, *a.process), y = processValue(m, *b.process);
        if (x != y) return x > y;
        return a.process->pid < b.process->pid;
    });
    return out;
}

Action handleKey(State& state, const Inputs& inputs, int key, size_t rows) {
    state.message.clear();

    if (state.pendingQuit) {
        if (key == 'y' || key == 'Y') return Action::quitApp;
        state.message = "Nothing was quit.";
        state.pendingQuit.reset();
        state.question.clear();
        return Action::none;
    }

    if (state.editing) {
        switch (key) {
            case keyEnter:
                state.editing = false;
                if (!state.filterError.empty())
                    state.message = "Kept the filter \u201c" + state.filter + "\u201d.";
                state.draft = state.filter;
                state.filterError.clear();
                return Action::none;
            case keyEscape:
                state.editing = false;
                state.draft = state.filter;
                state.filterError.clear();
                return Action::none;
            case keyBackspace:
                popCharacter(state.draft);
                break;
            default:
                if (key < 0x20 || key == 0x7F) return Action::none;
                appendCodePoint(state.draft, key);
        }
        const bool hadPorts = needsPorts(state.query);
        state.setFilter(state.draft);
        return !hadPorts && needsPorts(state.query) ? Action::refreshPorts : Action::none;
    }

    if (state.help) {
        state.help = false;
        return key == 'q' ? Action::leave : Action::none;
    }

    const size_t count = rowCount(inputs, state);
    auto move = [&](long delta) {
        if (state.inspectPid) {
            state.selected =
                static_cast<size_t>(std::max(0L, static_cast<long>(state.selected) + delta));
            return;
        }
        if (count == 0) {
            state.selected = 0;
            return;
        }
        const long next =
            std::clamp(static_cast<long>(state.selected) + delta, 0L, static_cast<long>(count) - 1);
        state.selected = static_cast<size_t>(next);
    };
    const long page = static_cast<long>(std::max<size_t>(1, rows));

    switch (key) {
        case 'q':
        case 'Q':
            return Action::leave;
        case keyEscape:
            if (state.inspectPid) {
                state.inspectPid.reset();
                state.selected = 0;
                return Action::none;
            }
            if (state.openApp) {
                state.openApp.reset();
                state.view = View::apps;
                state.selected = 0;
                return Action::none;
            }
            return Action::leave;
        case '?':
            state.help = true;
            return Action::none;
        case '/':
            state.editing = true;
            state.draft = state.filter;
            state.filterError.clear();
            return Action::none;
        case keyTab:
        case keyBackTab: {
            const int n = 5;
            int v = static_cast<int>(state.view) + (key == keyTab ? 1 : n - 1);
            state.view = static_cast<View>(v % n);
            state.openApp.reset();
            state.inspectPid.reset();
            state.selected = 0;
            if (state.view == View::ports) return Action::refreshPorts;
            if (state.view == View::history) return Action::refreshHistory;
            if (state.view == View::agents) return Action::refreshAgents;
            return Action::none;
        }
        case keyUp:
            move(-1);
            return Action::none;
        case keyDown:
            move(1);
            return Action::none;
        case keyPageUp:
            move(-page);
            return Action::none;
        case keyPageDown:
            move(page);
            return Action::none;
        case keyHome:
            move(-static_cast<long>(count) - static_cast<long>(state.selected));
            return Action::none;
        case keyEnd:
            move(static_cast<long>(count));
            return Action::none;
        default:
            break;
    }

    if (state.view == View::history && !state.inspectPid) {
        const auto& columns = SystemColumn::all();
        size_t at = static_cast<size_t>(
            std::find(columns.begin(), columns.end(), state.chartColumn) - columns.begin());
        switch (key) {
            case keyLeft:
            case keyRight:
                at = (at + (key == keyRight ? 1 : columns.size() - 1)) % columns.size();
                state.chartColumn = columns[at];
                return Action::refreshHistory;
            case '1':
            case '2':
            case '3':
            case '4':
                state.chartRange = chartRangeKeys[key - '1'];
                return Action::refreshHistory;
            default:
                break;
        }
    }

    static constexpr std::pair<int, Metric::Value> sortKeys[] = {
        {'c', Metric::cpu}, {'m', Metric::memory}, {'p', Metric::power},
        {'g', Metric::gpu}, {'d', Metric::disk},   {'n', Metric::network},
    };
    for (auto [k, metric] : sortKeys)
        if (key == k) {
            state.metric = metric;
            state.selected = 0;
            return Action::none;
        }

    if (key == keyEnter && !state.inspectPid) {
        if (state.view == View::apps) {
            if (const AppGroup* app = selectedApp(inputs, state)) {
                state.openApp = app->id;
                state.view = View::processes;
                state.selected = 0;
            }
            return Action::none;
        }
        if (state.view == View::processes) {
            auto list = visibleProcesses(inputs, state);
            if (state.selected < list.size()) {
                state.inspectPid = list[state.selected].process->pid;
                state.selected = 0;
                return Action::inspect;
            }
        }
        return Action::none;
    }

    if ((key == 'k' || key == 'K') && !state.inspectPid) {
        const AppGroup* app = selectedApp(inputs, state);
        if (!app) {
            state.message = "Select an app to quit first.";
            return Action::none;
        }
        auto verdict = Queries::canQuit(inputs.snapshot, app->name);
        if (verdict.ok && verdict.app && verdict.app->id != app->id) {
            // Another app of the same name came first: ask about the selected one.
            verdict = Queries::canQuit(inputs.snapshot, std::to_string(app->mainPid()));
        }
        if (!verdict.ok || !verdict.app || verdict.app->id != app->id) {
            state.message = verdict.verdict;
            return Action::none;
        }
        state.pendingQuit = *verdict.app;
        state.question = verdict.verdict + " Quit it? (y/n)";
        return Action::none;
    }
    return Action::none;
}

}  // namespace velko::Dashboard
