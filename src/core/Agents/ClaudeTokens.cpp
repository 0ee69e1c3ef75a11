// Today's Claude Code tokens from its JSON-lines transcripts, read incrementally:
// each call reads only what a transcript gained since the previous one today.
//
// Claude Code writes one line per content block of a reply, each repeating the
// reply's message id, request id and usage, and streaming can leave an earlier line
// with fewer output tokens; a resumed session copies earlier lines into a new file.
// So a reply counts once per folder and day, with its line of most output; lines that
// name no reply count each as they are.

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "Agents/AgentsInternal.hpp"
#include "Agents/JsonLines.hpp"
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
    // Left for the system to reclaim at exit: freeing every entry would only cost time.
    static TokenState& state = *new TokenState;
    return state;
}
uint32_t modelIndex(ClaudeFolderDay& folder, std::string_view model) {
    for (size_t i = 0; i < folder.models.size(); ++i)
        if (folder.models[i] == model) return static_cast<uint32_t>(i);
    folder.models.emplace_back(model);
    return static_cast<uint32_t>(folder.models.size() - 1);
}

namespace {
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
}  // namespace

ReplyKey replyKey(std::string_view messageId, std::string_view requestId) {
    // Two unrelated 64-bit hashes over "id \n request id".
    uint64_t a = 14695981039346656037ull, b = 0x9e3779b97f4a7c15ull;
    auto feed = [&](unsigned char c) {
        a = (a ^ c) * 1099511628211ull;
        b = (b + c) * 0xff51afd7ed558ccdull;
        b ^= b >> 29;
    };
    for (char c : messageId) feed(static_cast<unsigned char>(c));
    feed('\n');
    for (char c : requestId) feed(static_cast<unsigned char>(c));
    return {mix(a), mix(b ^ (messageId.size() << 32 | requestId.size()))};
}
void resetTokenState() {
    std::lock_guard lock(tokenStateLock());
    // The count of changes goes on, so a saved state is never taken for this one.
    const uint64_t generation = tokenState().generation;
    tokenState() = TokenState{};
    tokenState().generation = generation + 1;
}

}  // namespace agents

namespace {

constexpr std::string_view usageKey = "\"usage\"";
constexpr size_t minLineLength = 21;  // shorter lines cannot hold a usage entry

// What one qualifying transcript line holds.
struct Line {
    uint64_t offset = 0;  // where it starts in its transcript
    bool keyed = false;   // it names its reply
    agents::ReplyKey key;
    agents::ReplyCounts counts;  // `model` indexes the read's own model names
    std::string_view model;      // valid while the line is being parsed
};

bool readUsage(simdjson::ondemand::object usage, agents::ReplyCounts& c) {
    return agents::readCounts(usage, {{"input_tokens", &c.input},
                                      {"output_tokens", &c.output},
                                      {"cache_read_input_tokens", &c.cacheRead},
                                      {"cache_creation_input_tokens", &c.cacheWrite}});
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
    const bool read = agents::forEachField(message, [&](agents::JsonKey k, agents::JsonValue v) {
        if (k == "usage") {
            simdjson::ondemand::object usage;
            auto err = v.get_object().get(usage);
            if (err == simdjson::INCORRECT_TYPE) {
                haveUsage = false;
                return true;
            }
            if (err || !readUsage(usage, line.counts)) return false;
            haveUsage = true;
        } else if (k == "model") {
            if (!readText(v, model)) return false;
            if (model.data() == nullptr) model = "unknown";
        } else if (k == "id") {
            return readText(v, id);
        }
        return true;
    });
    if (!read) return false;
    line.model = model;
    return true;
}

// One transcript line: a JSON object stamped at or after `dayStart` whose message
// carries a usage object. `readable` bytes from `text.data()` may be read.
bool parseLine(simdjson::ondemand::parser& parser, std::string_view text, size_t readable,
               Instant dayStart, Line& line) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object root;
    if (!agents::lineObject(parser, text, readable, doc, root)) return false;
    std::optional<Instant> stamp;
    bool haveMessage = false, haveUsage = false;
    std::string_view id, requestId;
    const bool read = agents::forEachField(root, [&](agents::JsonKey k, agents::JsonValue v) {
        if (k == "timestamp") {
            std::string_view t;
            if (!readText(v, t)) return false;
            stamp = t.empty() ? std::nullopt : agents::parseInternetDate(t, true);
        } else if (k == "message") {
            simdjson::ondemand::object message;
            auto err = v.get_object().get(message);
            if (err == simdjson::INCORRECT_TYPE) {
                haveMessage = false;
                return true;
            }
            if (err || !readMessage(message, line, id, haveUsage)) return false;
            haveMessage = true;
        } else if (k == "requestId") {
            return readText(v, requestId);
        }
        return true;
    });
    if (!read) return false;
    if (!agents::nothingFollows(doc)) return false;
    if (!(stamp && *stamp >= dayStart && haveMessage && haveUsage)) return false;
    line.keyed = !id.empty();
    if (line.keyed) line.key = agents::replyKey(id, requestId);
    return true;
}

void addTo(TokenUsage& u, const agents::ReplyCounts& c, const std::string& model, int64_t sign) {
    u.input += sign * c.input;
    u.output += sign * c.output;
    u.cacheRead += sign * c.cacheRead;
    u.cacheWrite += sign * c.cacheWrite;
    u.byModel[model] += sign * (c.input + c.output + c.cacheRead + c.cacheWrite);
}

// Stores what one read of a transcript found; `models` names the lines' models.
// Another call may have stored a read of the same bytes meanwhile: lines it already
// took are passed over, so none counts twice. Called under the state lock.
void store(agents::ClaudeFolderDay& folder, const std::string& path, uint64_t consumed,
           const std::vector<Line>& lines, const std::vector<std::string>& models,
           uint64_t& generation) {
    uint64_t& offset = folder.offsets[path];
    if (consumed <= offset) return;
    std::vector<uint32_t> index(models.size());
    for (size_t i = 0; i < models.size(); ++i) index[i] = agents::modelIndex(folder, models[i]);
    for (const Line& line : lines) {
        if (line.offset < offset) continue;  // already stored by another read
        agents::ReplyCounts counts = line.counts;
        counts.model = index[counts.model];
        const std::string& model = folder.models[counts.model];
        if (!line.keyed) {
            addTo(folder.totals, counts, model, 1);
            continue;
        }
        agents::ReplyCounts* kept = folder.replies.find(line.key);
        if (!kept) {
            folder.replies.add(line.key, counts);
            addTo(folder.totals, counts, model, 1);
        } else if (counts.output > kept->output) {
            addTo(folder.totals, *kept, folder.models[kept->model], -1);
            addTo(folder.totals, counts, model, 1);
            folder.replies.update(kept, counts);
        }
    }
    offset = consumed;
    ++generation;
}

// The read's own index of a model name, added when new.
uint32_t localModel(std::vector<std::string>& models, std::string_view model) {
    for (size_t i = 0; i < models.size(); ++i)
        if (models[i] == model) return static_cast<uint32_t>(i);
    models.emplace_back(model);
    return static_cast<uint32_t>(models.size() - 1);
}

// Reads one transcript from `from` and stores what it found.
void readTranscript(const std::string& dir, const agents::LogFile& file, uint64_t from,
                    const agents::LocalDay& today, agents::LineBuffer& buffer,
                    simdjson::ondemand::parser& parser, std::vector<Line>& lines,
                    std::vector<std::string>& models) {
    lines.clear();
    models.clear();
    Line line;
    const std::optional<uint64_t> consumed =
        agents::readLog(file.path, from, file.size, usageKey, buffer,
                        [&](std::string_view text, uint64_t at, size_t readable) {
                            if (text.size() < minLineLength) return;
                            if (!parseLine(parser, text, readable, today.start, line)) return;
                            line.counts.model = localModel(models, line.model);
                            // The lines of one reply follow each other: keep the fullest of
                            // them. A reply is kept by the position of its last line, so a
                            // concurrent read that stopped among them still has it stored
                            // (storing a reply twice changes nothing).
                            if (line.keyed && !lines.empty() && lines.back().keyed &&
                                lines.back().key == line.key) {
                                Line& last = lines.back();
                                if (line.counts.output > last.counts.output)
                                    last.counts = line.counts;
                                last.offset = at;
                                return;
                            }
                            line.offset = at;
                            lines.push_back(line);
                        });
    if (consumed)
        agents::updateStateOf(today.key, [&](agents::TokenState& state) {
            store(state.claude[dir], file.path, *consumed, lines, models, state.generation);
        });
}

// Reading is spread over threads only when there is this much to read per thread.
constexpr uint64_t bytesPerThread = uint64_t{8} << 20;
constexpr unsigned maxThreads = 8;

// Reads what the folder's transcripts gained since the previous call today.
TokenUsage folderUsageToday(const std::string& dir, const agents::LocalDay& today,
                            agents::LineBuffer& buffer, simdjson::ondemand::parser& parser) {
    const std::vector<agents::LogFile> files =
        agents::logFilesSince(dir + "/projects", today.start, true);
    struct Work {
        const agents::LogFile* file;
        uint64_t from;
    };
    std::vector<Work> work;
    uint64_t toRead = 0;
    {
        std::lock_guard lock(agents::tokenStateLock());
        agents::TokenState& state = agents::tokenState();
        state.beginDay(today.key);
        agents::ClaudeFolderDay& folder = state.claude[dir];
        for (const agents::LogFile& file : files) {
            uint64_t from = 0;
            auto found = folder.offsets.find(file.path);
            if (found != folder.offsets.end()) {
                // Nothing new, or shrunk since: what was counted stands.
                if (found->second >= file.size) continue;
                from = found->second;
            } else if (file.size == 0) {
                folder.offsets.emplace(file.path, 0);
                continue;
            }
            work.push_back({&file, from});
            toRead += file.size - from;
        }
    }
    unsigned threads = std::min<uint64_t>({std::max(1u, std::thread::hardware_concurrency()),
                                           maxThreads, work.size(), toRead / bytesPerThread});
    std::vector<Line> lines;
    std::vector<std::string> models;
    if (threads < 2) {
        for (const Work& w : work)
            readTranscript(dir, *w.file, w.from, today, buffer, parser, lines, models);
    } else {
        std::atomic<size_t> next{0};
        auto reader = [&] {
            try {
                agents::LineBuffer ownBuffer;
                simdjson::ondemand::parser ownParser;
                std::vector<Line> ownLines;
                std::vector<std::string> ownModels;
                for (size_t i; (i = next.fetch_add(1)) < work.size();)
                    readTranscript(dir, *work[i].file, work[i].from, today, ownBuffer, ownParser,
                                   ownLines, ownModels);
            } catch (...) {
                // What this reader could not finish is read by the next call.
            }
        };
        std::vector<std::thread> pool;
        try {
            for (unsigned t = 1; t < threads; ++t) pool.emplace_back(reader);
        } catch (...) {
            // Fewer threads than planned: the others share the work.
        }
        reader();
        for (auto& t : pool) t.join();
    }
    std::lock_guard lock(agents::tokenStateLock());
    agents::TokenState& state = agents::tokenState();
    if (state.dayKey != today.key) return {};
    auto found = state.claude.find(dir);
    return found == state.claude.end() ? TokenUsage{} : found->second.totals;
}

}  // namespace

namespace Agents {

std::vector<std::string> claudeFoldersToday() {
    const agents::LocalDay today = agents::localDay(platform::system().clock->now());
    std::lock_guard lock(agents::tokenStateLock());
    const agents::TokenState& state = agents::tokenState();
    std::vector<std::string> out;
    if (state.dayKey != today.key) return out;
    for (const auto& [dir, folder] : state.claude) out.push_back(dir);
    return out;
}

bool claudeProcessLookDue(double every) {
    const Instant now = platform::system().clock->now();
    const agents::LocalDay today = agents::localDay(now);
    std::lock_guard lock(agents::tokenStateLock());
    const agents::TokenState& state = agents::tokenState();
    if (state.dayKey != today.key || state.processesLookedAt == 0) return true;
    // A clock set back counts as due too.
    return now - state.processesLookedAt > every || now < state.processesLookedAt;
}

void claudeProcessesLookedAt() {
    const Instant now = platform::system().clock->now();
    const agents::LocalDay today = agents::localDay(now);
    std::lock_guard lock(agents::tokenStateLock());
    agents::TokenState& state = agents::tokenState();
    state.beginDay(today.key);
    state.processesLookedAt = now;
    ++state.generation;
}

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
