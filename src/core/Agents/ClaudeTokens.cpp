// Today's Claude Code tokens from its JSON-lines transcripts, read incrementally:
// each call reads only what a transcript gained since the previous one today.
//
// Claude Code writes one line per content block of a reply, each repeating the
// reply's message id, request id and usage, and streaming can leave an earlier line
// with fewer output tokens; a resumed session copies earlier lines into a new file.
// So a reply counts once per folder and day, with its line of most output; lines that
// name no reply count each as they are.

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include <vector>

#include "Agents/AgentsInternal.hpp"
#include "Agents/LineReader.hpp"
#include "Agents/LogFiles.hpp"
#include "Agents/TokenState.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {

namespace agents {

std::mutex& tokenStateLock() {
    static std::mutex m;
    return m;
}
TokenState& tokenState() {
    static TokenState state;
    return state;
}
void resetTokenState() {
    std::lock_guard lock(tokenStateLock());
    tokenState() = TokenState{};
}

}  // namespace agents

namespace {

constexpr std::string_view usageKey = "\"usage\"";
constexpr size_t minLineLength = 21;  // shorter lines cannot hold a usage entry
static_assert(agents::linePadding >= simdjson::SIMDJSON_PADDING);

// What one qualifying transcript line holds.
struct Line {
    uint64_t offset = 0;  // where it starts in its transcript
    std::string key;      // message id + "\n" + request id; "" when it names no reply
    agents::ReplyCounts counts;
};

// An integer of the usage object; anything else counts 0. False when the value is
// malformed JSON rather than of another type.
bool readCount(simdjson::ondemand::value v, int64_t& out) {
    int64_t n = 0;
    auto err = v.get_int64().get(n);
    if (err == simdjson::SUCCESS) {
        out = n;
        return true;
    }
    out = 0;
    return err == simdjson::INCORRECT_TYPE || err == simdjson::NUMBER_OUT_OF_RANGE;
}

bool readUsage(simdjson::ondemand::object usage, agents::ReplyCounts& c) {
    c.input = c.output = c.cacheRead = c.cacheWrite = 0;
    for (auto item : usage) {
        simdjson::ondemand::field f;
        if (std::move(item).get(f)) return false;
        simdjson::ondemand::raw_json_string k = f.key();
        int64_t* target = nullptr;
        if (k == "input_tokens")
            target = &c.input;
        else if (k == "output_tokens")
            target = &c.output;
        else if (k == "cache_read_input_tokens")
            target = &c.cacheRead;
        else if (k == "cache_creation_input_tokens")
            target = &c.cacheWrite;
        if (target && !readCount(f.value(), *target)) return false;
    }
    return true;
}

// A text field: `out` gets it, or stays empty when the value is of another type.
// False when malformed.
bool readText(simdjson::ondemand::value v, std::string_view& out) {
    auto err = v.get_string().get(out);
    if (err == simdjson::INCORRECT_TYPE) {
        out = {};
        return true;
    }
    return err == simdjson::SUCCESS;
}

// Reads "message": its "usage" object, "model" and "id". False when malformed.
bool readMessage(simdjson::ondemand::object message, Line& line, std::string_view& id,
                 bool& haveUsage) {
    haveUsage = false;
    std::string_view model = "unknown";
    for (auto item : message) {
        simdjson::ondemand::field f;
        if (std::move(item).get(f)) return false;
        simdjson::ondemand::raw_json_string k = f.key();
        if (k == "usage") {
            simdjson::ondemand::object usage;
            auto err = f.value().get_object().get(usage);
            if (err == simdjson::INCORRECT_TYPE) {
                haveUsage = false;
                continue;
            }
            if (err || !readUsage(usage, line.counts)) return false;
            haveUsage = true;
        } else if (k == "model") {
            if (!readText(f.value(), model)) return false;
            if (model.data() == nullptr) model = "unknown";
        } else if (k == "id") {
            if (!readText(f.value(), id)) return false;
        }
    }
    line.counts.model.assign(model);
    return true;
}

// One transcript line: a JSON object stamped at or after `dayStart` whose message
// carries a usage object. `readable` bytes from `text.data()` may be read.
bool parseLine(simdjson::ondemand::parser& parser, std::string_view text, size_t readable,
               Instant dayStart, Line& line) {
    simdjson::ondemand::document doc;
    if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), readable)).get(doc))
        return false;
    simdjson::ondemand::object root;
    if (doc.get_object().get(root)) return false;
    std::optional<Instant> stamp;
    bool haveMessage = false, haveUsage = false;
    std::string_view id, requestId;
    for (auto item : root) {
        simdjson::ondemand::field f;
        if (std::move(item).get(f)) return false;
        simdjson::ondemand::raw_json_string k = f.key();
        if (k == "timestamp") {
            std::string_view t;
            if (!readText(f.value(), t)) return false;
            stamp = t.empty() ? std::nullopt : agents::parseInternetDate(t, true);
        } else if (k == "message") {
            simdjson::ondemand::object message;
            auto err = f.value().get_object().get(message);
            if (err == simdjson::INCORRECT_TYPE) {
                haveMessage = false;
                continue;
            }
            if (err || !readMessage(message, line, id, haveUsage)) return false;
            haveMessage = true;
        } else if (k == "requestId") {
            if (!readText(f.value(), requestId)) return false;
        }
    }
    // Nothing may follow the object.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
    if (!(stamp && *stamp >= dayStart && haveMessage && haveUsage)) return false;
    // The texts live in the parser's buffer until the next line: copy them now.
    line.key.clear();
    if (!id.empty()) line.key.append(id).append(1, '\n').append(requestId);
    return true;
}

void addTo(TokenUsage& u, const agents::ReplyCounts& c) {
    u.input += c.input;
    u.output += c.output;
    u.cacheRead += c.cacheRead;
    u.cacheWrite += c.cacheWrite;
    u.byModel[c.model] += c.input + c.output + c.cacheRead + c.cacheWrite;
}

// Stores what one read of a transcript found. Another call may have stored a read of
// the same bytes meanwhile: lines it already took are passed over, so none counts
// twice. Called under the state lock.
void store(agents::ClaudeFolderDay& folder, const std::string& path, uint64_t consumed,
           std::vector<Line>& lines, uint64_t& generation) {
    uint64_t& offset = folder.offsets[path];
    if (consumed <= offset) return;
    for (Line& line : lines) {
        if (line.offset < offset) continue;
        if (line.key.empty()) {
            addTo(folder.loose, line.counts);
            continue;
        }
        auto [it, added] = folder.replies.try_emplace(std::move(line.key), line.counts);
        if (!added && line.counts.output > it->second.output) it->second = std::move(line.counts);
    }
    offset = consumed;
    ++generation;
}

TokenUsage folderTotals(const agents::ClaudeFolderDay& folder) {
    TokenUsage totals = folder.loose;
    for (const auto& [key, counts] : folder.replies) addTo(totals, counts);
    return totals;
}

// Reads what the folder's transcripts gained since the previous call today.
TokenUsage folderUsageToday(const std::string& dir, const agents::LocalDay& today,
                            agents::LineBuffer& buffer, simdjson::ondemand::parser& parser) {
    const std::vector<agents::LogFile> files =
        agents::logFilesSince(dir + "/projects", today.start, true);
    std::vector<Line> lines;
    for (const agents::LogFile& file : files) {
        uint64_t from = 0;
        {
            std::lock_guard lock(agents::tokenStateLock());
            agents::TokenState& state = agents::tokenState();
            state.beginDay(today.key);
            agents::ClaudeFolderDay& folder = state.claude[dir];
            auto found = folder.offsets.find(file.path);
            if (found != folder.offsets.end()) {
                // Nothing new, or shrunk since: what was counted stands.
                if (found->second >= file.size) continue;
                from = found->second;
            } else if (file.size == 0) {
                folder.offsets.emplace(file.path, 0);
                continue;
            }
        }
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        agents::countLogOpen();
        lines.clear();
        Line line;
        const uint64_t consumed = agents::readMarkedLines(
            fd, from, file.size, usageKey, buffer,
            [&](std::string_view text, uint64_t at, size_t readable) {
                if (text.size() < minLineLength) return;
                if (!parseLine(parser, text, readable, today.start, line)) return;
                line.offset = at;
                lines.push_back(std::move(line));
                line = Line{};
            });
        ::close(fd);
        std::lock_guard lock(agents::tokenStateLock());
        agents::TokenState& state = agents::tokenState();
        if (state.dayKey != today.key) continue;  // a newer call moved on to another day
        store(state.claude[dir], file.path, consumed, lines, state.generation);
    }
    std::lock_guard lock(agents::tokenStateLock());
    agents::TokenState& state = agents::tokenState();
    if (state.dayKey != today.key) return {};
    auto found = state.claude.find(dir);
    return found == state.claude.end() ? TokenUsage{} : folderTotals(found->second);
}

}  // namespace

namespace Agents {

std::vector<std::string> defaultClaudeConfigDirs(const std::string& home) {
    return {agents::homeOr(home) + "/.claude"};
}

std::map<std::string, TokenUsage> claudeTokensToday(const std::vector<std::string>& configDirs,
                                                    const std::string& home) {
    std::map<std::string, TokenUsage> result;
    try {
        const agents::LocalDay today = agents::localDay(platform::system().clock->now());
        const std::string defaultDir = agents::homeOr(home) + "/.claude";
        agents::LineBuffer buffer;
        simdjson::ondemand::parser parser;
        for (const std::string& dir : configDirs) {
            TokenUsage totals = folderUsageToday(dir, today, buffer, parser);
            if (totals.total() < 1) continue;
            std::string label = dir == defaultDir
                                    ? std::string("Claude")
                                    : "Claude (" + agents::lastPathComponent(dir) + ")";
            result[label] = std::move(totals);
        }
    } catch (...) {
        // Allocation failures and the like: what was counted so far stands.
    }
    return result;
}

}  // namespace Agents
}  // namespace velko
