// Today's token usage from the agents' own logs: Claude Code's JSON-lines transcripts
// (read incrementally, only what was appended since the previous call today) and
// Codex's per-session logs (read whole).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <sstream>
#include <unordered_map>

#include "Agents/AgentsInternal.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"

namespace velko {
namespace fs = std::filesystem;

namespace {

// How far one transcript has been read on its day, and what that part held.
struct TranscriptState {
    uint64_t offset = 0;
    TokenUsage usage;
    std::string dayKey;
};

// Process-wide read state of every transcript ever read; entries are never removed.
std::mutex& transcriptLock() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, TranscriptState>& transcriptTable() {
    static std::unordered_map<std::string, TranscriptState> table;
    return table;
}
std::atomic<uint64_t> transcriptOpens{0};

// A file descriptor closed on scope exit.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

constexpr std::string_view usageKey = "\"usage\"";
constexpr size_t minLineLength = 21;  // shorter lines cannot hold a usage entry
constexpr size_t readChunk = size_t{4} << 20;

// Counts of one transcript line.
struct LineCounts {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cacheRead = 0;
    int64_t cacheWrite = 0;
    std::string_view model;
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

bool readUsage(simdjson::ondemand::object usage, LineCounts& c) {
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

// Reads "message": its "usage" object and its "model". False when the line does
// not qualify or is malformed.
bool readMessage(simdjson::ondemand::object message, LineCounts& c, bool& haveUsage) {
    haveUsage = false;
    c.model = "unknown";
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
            if (err || !readUsage(usage, c)) return false;
            haveUsage = true;
        } else if (k == "model") {
            std::string_view model;
            auto err = f.value().get_string().get(model);
            if (err == simdjson::SUCCESS)
                c.model = model;
            else if (err == simdjson::INCORRECT_TYPE)
                c.model = "unknown";
            else
                return false;
        }
    }
    return true;
}

// One transcript line: a JSON object stamped at or after `dayStart` whose message
// carries a usage object. `capacity` bytes from `data` are readable (simdjson
// reads a little past the end of the line).
bool parseLine(simdjson::ondemand::parser& parser, const char* data, size_t len, size_t capacity,
               Instant dayStart, LineCounts& c) {
    simdjson::ondemand::document doc;
    if (parser.iterate(simdjson::padded_string_view(data, len, capacity)).get(doc)) return false;
    simdjson::ondemand::object root;
    if (doc.get_object().get(root)) return false;
    std::optional<Instant> stamp;
    bool haveMessage = false, haveUsage = false;
    for (auto item : root) {
        simdjson::ondemand::field f;
        if (std::move(item).get(f)) return false;
        simdjson::ondemand::raw_json_string k = f.key();
        if (k == "timestamp") {
            std::string_view text;
            auto err = f.value().get_string().get(text);
            if (err && err != simdjson::INCORRECT_TYPE) return false;
            stamp = err ? std::nullopt : agents::parseInternetDate(text, true);
        } else if (k == "message") {
            simdjson::ondemand::object message;
            auto err = f.value().get_object().get(message);
            if (err == simdjson::INCORRECT_TYPE) {
                haveMessage = false;
                continue;
            }
            if (err || !readMessage(message, c, haveUsage)) return false;
            haveMessage = true;
            // The model text lives in the parser's buffer until the next line.
        }
    }
    // Nothing may follow the object.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
    return stamp && *stamp >= dayStart && haveMessage && haveUsage;
}

void addCounts(TokenUsage& u, const LineCounts& c) {
    u.input += c.input;
    u.output += c.output;
    u.cacheRead += c.cacheRead;
    u.cacheWrite += c.cacheWrite;
    u.byModel[std::string(c.model)] += c.input + c.output + c.cacheRead + c.cacheWrite;
}

// Counts the complete lines of `[begin, end)`; `bufferEnd` bounds what may be read.
void countLines(simdjson::ondemand::parser& parser, const char* begin, const char* end,
                const char* bufferEnd, Instant dayStart, TokenUsage& usage) {
    const char* p = begin;
    while (p < end) {
        // Only lines holding the usage key can qualify: look for the key first.
        const char* hit = static_cast<const char*>(
            memmem(p, static_cast<size_t>(end - p), usageKey.data(), usageKey.size()));
        if (!hit) return;
        const char* lineStart = hit;
        while (lineStart > p && lineStart[-1] != '\n') --lineStart;
        const char* lineEnd =
            static_cast<const char*>(std::memchr(hit, '\n', static_cast<size_t>(end - hit)));
        if (!lineEnd) lineEnd = end;
        const auto len = static_cast<size_t>(lineEnd - lineStart);
        LineCounts c;
        if (len >= minLineLength &&
            parseLine(parser, lineStart, len, static_cast<size_t>(bufferEnd - lineStart),
                      dayStart, c))
            addCounts(usage, c);
        p = lineEnd + 1;
    }
}

// Reads `path` from `offset` to its end and adds the qualifying complete lines to
// `state`; the offset moves past the last newline read, so an unfinished last line
// is read again, whole, once it is complete.
void readTranscript(const std::string& path, Instant dayStart, TranscriptState& state) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return;
    transcriptOpens.fetch_add(1, std::memory_order_relaxed);
    if (::lseek(file.fd, static_cast<off_t>(state.offset), SEEK_SET) < 0) return;

    simdjson::ondemand::parser parser;
    std::vector<char> buffer;
    size_t filled = 0;       // bytes of `buffer` holding file data
    uint64_t base = state.offset;  // file position of buffer[0]
    for (;;) {
        if (buffer.size() < filled + readChunk + simdjson::SIMDJSON_PADDING)
            buffer.resize(filled + readChunk + simdjson::SIMDJSON_PADDING);
        ssize_t got = ::read(file.fd, buffer.data() + filled, readChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const size_t before = filled;
        filled += static_cast<size_t>(got);
        const char* data = buffer.data();
        const void* nl = memrchr(data + before, '\n', filled - before);
        if (!nl) continue;  // no complete line yet: keep reading
        const auto last = static_cast<size_t>(static_cast<const char*>(nl) - data);
        countLines(parser, data, data + last, data + buffer.size(), dayStart, state.usage);
        // The newline itself is consumed too, so a transcript that ends in one is
        // not opened again until it grows.
        state.offset = base + last + 1;
        // Keep the unfinished tail (after the newline) for the next chunk.
        const size_t tail = filled - (last + 1);
        std::memmove(buffer.data(), buffer.data() + last + 1, tail);
        base += last + 1;
        filled = tail;
    }
}

struct TranscriptFile {
    std::string path;
    uint64_t size = 0;
};

// The transcripts under `dir` modified at or after `since`.
std::vector<TranscriptFile> transcriptsSince(const std::string& dir, Instant since) {
    std::vector<TranscriptFile> out;
    std::error_code ec;
    fs::path root = fs::absolute(fs::path(dir) / "projects", ec);
    if (ec) return out;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".jsonl") continue;
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const Instant mtime = static_cast<Instant>(st.st_mtim.tv_sec) +
                              static_cast<Instant>(st.st_mtim.tv_nsec) / 1e9;
        if (mtime < since) continue;
        out.push_back({p.string(), static_cast<uint64_t>(st.st_size)});
    }
    return out;
}

// The transcript's usage for today, reading only what it gained since last time.
TokenUsage transcriptUsageToday(const TranscriptFile& file, const agents::LocalDay& today) {
    TranscriptState state;
    {
        std::lock_guard lock(transcriptLock());
        auto& table = transcriptTable();
        auto found = table.find(file.path);
        if (found != table.end() && found->second.dayKey == today.key) {
            if (found->second.offset >= file.size) return found->second.usage;
            state = found->second;
        } else {
            state.dayKey = today.key;
            if (file.size == 0) {
                table[file.path] = state;
                return state.usage;
            }
        }
    }
    readTranscript(file.path, today.start, state);
    std::lock_guard lock(transcriptLock());
    transcriptTable()[file.path] = state;
    return state.usage;
}

int64_t integerOr0(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return 0;
    return it->get<int64_t>();
}

bool readWholeFile(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = std::move(ss).str();
    return true;
}

}  // namespace

namespace agents {
uint64_t transcriptOpenCount() { return transcriptOpens.load(); }
}  // namespace agents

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
        for (const std::string& dir : configDirs) {
            TokenUsage totals;
            for (const TranscriptFile& file : transcriptsSince(dir, today.start)) {
                TokenUsage u = transcriptUsageToday(file, today);
                totals.input += u.input;
                totals.output += u.output;
                totals.cacheRead += u.cacheRead;
                totals.cacheWrite += u.cacheWrite;
                for (const auto& [model, n] : u.byModel) totals.byModel[model] += n;
            }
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

TokenUsage codexTokensToday(const std::string& home) {
    TokenUsage usage;
    try {
        const agents::LocalDay today = agents::localDay(platform::system().clock->now());
        char folder[32];
        std::snprintf(folder, sizeof folder, "/%04d/%02d/%02d", today.year, today.month,
                      today.day);
        const fs::path dir = agents::homeOr(home) + "/.codex/sessions" + folder;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return usage;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
            std::string text;
            if (!readWholeFile(it->path(), text)) continue;
            // Each token-count event carries the session's running total: the last wins.
            std::optional<nlohmann::json> last;
            std::string_view rest(text);
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
                if (line.empty() || line.find("token_count") == std::string_view::npos) continue;
                auto doc = nlohmann::json::parse(line, nullptr, false);
                if (!doc.is_object()) continue;
                auto payload = doc.find("payload");
                if (payload == doc.end() || !payload->is_object()) continue;
                auto info = payload->find("info");
                if (info == payload->end() || !info->is_object()) continue;
                auto total = info->find("total_token_usage");
                if (total == info->end() || !total->is_object()) continue;
                last = *total;
            }
            if (!last) continue;
            usage.input += integerOr0(*last, "input_tokens");
            usage.output += integerOr0(*last, "output_tokens");
            usage.cacheRead += integerOr0(*last, "cached_input_tokens");
        }
    } catch (...) {
        // Nothing raised: what was counted so far stands.
    }
    return usage;
}

}  // namespace Agents
}  // namespace velko
