#include <charconv>

#include "velko/ProcessReader.hpp"
#include "velko/Shell.hpp"

namespace velko {
namespace {

template <typename T>
std::optional<T> decimal(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Every field of a line split at ",", empty ones kept.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = line.find(',');
        out.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

}  // namespace

NetTopReader::Counters NetTopReader::read() {
    // One snapshot (-L 1) of every process (-P), numeric (-n), no units (-x), two columns.
    auto output =
        Shell::run("/usr/bin/nettop", {"-P", "-L", "1", "-n", "-x", "-J", "bytes_in,bytes_out"},
                   4.0, false, std::nullopt);
    if (!output || output->empty()) return {};
    return parse(*output);
}

NetTopReader::Counters NetTopReader::parse(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
    Counters out;
    if (lines.size() < 2) return out;
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the header
        auto f = fields(lines[i]);
        if (f.size() < 3) continue;
        // "process name.pid": the name may itself hold dots.
        auto dot = f[0].rfind('.');
        if (dot == std::string_view::npos) continue;
        auto pid = decimal<int32_t>(f[0].substr(dot + 1));
        if (!pid) continue;
        out[*pid] = {decimal<uint64_t>(f[1]).value_or(0), decimal<uint64_t>(f[2]).value_or(0)};
    }
    return out;
}

}  // namespace velko
