#pragma once
// Pieces of reading the agents' JSON-lines logs shared by their token counters: one
// line's root object, integer fields read by name, and a log read from an offset. Not
// part of the public interface.

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "Agents/LineReader.hpp"
#include "Agents/LogFiles.hpp"

namespace velko::agents {

static_assert(linePadding >= simdjson::SIMDJSON_PADDING);

// An integer value; anything else counts 0. False when the value is malformed JSON
// rather than of another type.
inline bool readCount(simdjson::ondemand::value v, int64_t& out) {
    int64_t n = 0;
    auto err = v.get_int64().get(n);
    out = err == simdjson::SUCCESS ? n : 0;
    return err == simdjson::SUCCESS || err == simdjson::INCORRECT_TYPE ||
           err == simdjson::NUMBER_OUT_OF_RANGE;
}

// Calls `f(key, value)` for every field of `object` in turn while it gives true. False
// when the object is malformed or `f` gave false.
template <typename F>
bool forEachField(simdjson::ondemand::object object, F&& f) {
    for (auto item : object) {
        simdjson::ondemand::field field;
        if (std::move(item).get(field)) return false;
        if (!f(field.key(), field.value())) return false;
    }
    return true;
}
using JsonKey = simdjson::ondemand::raw_json_string;
using JsonValue = simdjson::ondemand::value;

// An integer field of an object, by name, and where it goes.
struct CountField {
    std::string_view key;
    int64_t* target;
};

// Reads the named integer fields of `object` (each 0 when absent or of another type),
// passing over the others. False when malformed.
inline bool readCounts(simdjson::ondemand::object object,
                       std::initializer_list<CountField> fields) {
    for (const CountField& f : fields) *f.target = 0;
    return forEachField(object, [&](JsonKey k, JsonValue v) {
        for (const CountField& want : fields)
            if (k == want.key) return readCount(v, *want.target);
        return true;
    });
}

// Starts on one log line (`readable` bytes from `text.data()` may be read): its root
// object. False when the line is not a JSON object.
inline bool lineObject(simdjson::ondemand::parser& parser, std::string_view text, size_t readable,
                       simdjson::ondemand::document& doc, simdjson::ondemand::object& root) {
    if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), readable)).get(doc))
        return false;
    return !doc.get_object().get(root);
}

// After the root object was read through: nothing may follow it.
inline bool nothingFollows(simdjson::ondemand::document& doc) {
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// Reads the log at `path` from `from` (see `readMarkedLines`), counting the open; gives
// the offset consumed, or nothing when the log cannot be opened.
template <typename OnLine>
std::optional<uint64_t> readLog(const std::string& path, uint64_t from, uint64_t size,
                                std::string_view marker, LineBuffer& buffer, OnLine&& onLine) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    countLogOpen();
    const uint64_t consumed = readMarkedLines(fd, from, size, marker, buffer, onLine);
    ::close(fd);
    return consumed;
}

}  // namespace velko::agents
