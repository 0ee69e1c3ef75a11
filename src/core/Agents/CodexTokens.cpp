// Today's Codex tokens from its per-session logs under ~/.codex/sessions/YYYY/MM/DD
// (the folder of the day the session started).
//
// Each token-count event carries the session's running totals, and its input count
// includes the cached part. So a session's usage today is its last totals less the
// last totals it reported before today began: a session started on an earlier day
// and still written to today adds today's growth only. Logs are read incrementally,
// like Claude Code's transcripts.

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "Agents/AgentsInternal.hpp"
#include "Agents/JsonLines.hpp"
#include "Agents/LogFiles.hpp"
#include "Agents/TokenState.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace {

constexpr std::string_view tokenCountMarker = "token_count";
// A session still written to this many days after it began is still counted.
constexpr int lookBackDays = 7;

struct Event {
    uint64_t offset = 0;
    bool beforeToday = false;
    agents::CodexTotals totals;
};

bool readTotals(simdjson::ondemand::object obj, agents::CodexTotals& t) {
    return agents::readCounts(obj, {{"input_tokens", &t.input},
                                    {"cached_input_tokens", &t.cached},
                                    {"output_tokens", &t.output}});
}

// payload.info.total_token_usage of the event, when it has one. False otherwise.
bool readEventTotals(simdjson::ondemand::object payload, agents::CodexTotals& t) {
    simdjson::ondemand::object info, total;
    if (payload.find_field_unordered("info").get_object().get(info)) return false;
    if (info.find_field_unordered("total_token_usage").get_object().get(total)) return false;
    return readTotals(total, t);
}

// One token-count line with its totals; `folderDayBefore` places an event without a
// time stamp on the day of the session's folder.
bool parseEvent(simdjson::ondemand::parser& parser, std::string_view text, size_t readable,
                Instant dayStart, bool folderDayBefore, Event& event) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object root;
    if (!agents::lineObject(parser, text, readable, doc, root)) return false;
    std::optional<Instant> stamp;
    bool haveTotals = false;
    const bool read = agents::forEachField(root, [&](agents::JsonKey k, agents::JsonValue v) {
        if (k == "timestamp") {
            std::string_view t;
            if (v.get_string().get(t) == simdjson::SUCCESS) {
                stamp = agents::parseInternetDate(t, true);
                if (!stamp) stamp = agents::parseInternetDate(t, false);
            }
        } else if (k == "payload") {
            simdjson::ondemand::object payload;
            if (!v.get_object().get(payload)) haveTotals = readEventTotals(payload, event.totals);
        }
        return true;
    });
    if (!read) return false;
    if (!agents::nothingFollows(doc)) return false;
    if (!haveTotals) return false;
    event.beforeToday = stamp ? *stamp < dayStart : folderDayBefore;
    return true;
}

// Stores what one read of a session log found, passing over events another call
// already stored. Called under the state lock.
void store(agents::CodexSessionDay& session, uint64_t consumed, const std::vector<Event>& events,
           uint64_t& generation) {
    if (consumed <= session.offset) return;
    for (const Event& e : events) {
        if (e.offset < session.offset) continue;
        if (e.beforeToday) session.before = e.totals;
        session.latest = e.totals;
    }
    session.offset = consumed;
    ++generation;
}

int64_t uncached(const agents::CodexTotals& t) {
    return t.input > t.cached ? t.input - t.cached : 0;
}
int64_t growth(int64_t now, int64_t then) { return now > then ? now - then : 0; }

// The session folder of the local day `back` days before today.
std::string dayFolder(const std::string& sessions, const agents::LocalDay& today, int back) {
    tm t{};
    t.tm_year = today.year - 1900;
    t.tm_mon = today.month - 1;
    t.tm_mday = today.day - back;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    if (mktime(&t) == static_cast<time_t>(-1)) return {};
    char folder[32];
    std::snprintf(folder, sizeof folder, "/%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday);
    return sessions + folder;
}

}  // namespace

namespace Agents {

TokenUsage codexTokensToday(const std::string& home) {
    TokenUsage usage;
    try {
        const agents::LocalDay today = agents::localDay(platform::system().clock->now());
        const std::string sessions = agents::homeOr(home) + "/.codex/sessions";
        agents::LineBuffer buffer;
        simdjson::ondemand::parser parser;
        std::vector<Event> events;
        for (int back = 0; back <= lookBackDays; ++back) {
            const std::string folder = dayFolder(sessions, today, back);
            if (folder.empty()) continue;
            // Only sessions written to today can have grown today.
            for (const agents::LogFile& file : agents::logFilesSince(folder, today.start, false)) {
                uint64_t from = 0;
                {
                    std::lock_guard lock(agents::tokenStateLock());
                    agents::TokenState& state = agents::tokenState();
                    state.beginDay(today.key);
                    auto found = state.codex.find(file.path);
                    if (found != state.codex.end()) from = found->second.offset;
                }
                if (from < file.size) {
                    events.clear();
                    Event event;
                    const std::optional<uint64_t> consumed = agents::readLog(
                        file.path, from, file.size, tokenCountMarker, buffer,
                        [&](std::string_view text, uint64_t at, size_t readable) {
                            if (!parseEvent(parser, text, readable, today.start, back > 0, event))
                                return;
                            event.offset = at;
                            events.push_back(event);
                        });
                    if (!consumed) continue;
                    agents::updateStateOf(today.key, [&](agents::TokenState& state) {
                        store(state.codex[file.path], *consumed, events, state.generation);
                    });
                }
                std::lock_guard lock(agents::tokenStateLock());
                const agents::TokenState& state = agents::tokenState();
                auto found = state.codex.find(file.path);
                if (state.dayKey != today.key || found == state.codex.end()) continue;
                const agents::CodexSessionDay& s = found->second;
                usage.input += growth(uncached(s.latest), uncached(s.before));
                usage.cacheRead += growth(s.latest.cached, s.before.cached);
                usage.output += growth(s.latest.output, s.before.output);
            }
        }
    } catch (...) {
        // Nothing raised: what was counted so far stands.
    }
    return usage;
}

}  // namespace Agents
}  // namespace velko
