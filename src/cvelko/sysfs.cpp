#include "sysfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace cvelko {

std::optional<std::string> readAttribute(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // sysfs attributes are at most a page; a bounded read keeps a stray large file harmless.
    char buffer[4096];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    return text;
}

template <typename T>
static std::optional<T> parseNumber(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    T value{};
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::optional<long long> readIntegerAttribute(const std::string& path) {
    return parseNumber<long long>(readAttribute(path));
}

std::optional<std::uint64_t> readCounterAttribute(const std::string& path) {
    return parseNumber<std::uint64_t>(readAttribute(path));
}

std::vector<NumberedEntry> numberedEntries(const std::string& folder, std::string_view prefix,
                                           std::string_view suffix) {
    std::vector<NumberedEntry> out;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size() - suffix.size();
        unsigned long number = 0;
        auto [ptr, ec] = std::from_chars(first, last, number);
        if (ec != std::errc{} || ptr != last) continue;
        out.push_back({number, name});
    }
    std::sort(out.begin(), out.end(), [](const NumberedEntry& a, const NumberedEntry& b) { return a.number < b.number; });
    return out;
}

}  // namespace cvelko
