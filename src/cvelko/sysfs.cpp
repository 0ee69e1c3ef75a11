#include "sysfs.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "FileText.hpp"

namespace cvelko {

// sysfs attributes are at most a page; a bounded read keeps a stray large file harmless.
constexpr std::size_t attributeLimit = 4096;

std::optional<std::string> readAttribute(const std::string& path) {
    auto text = velko::toolbox::readFile(path, attributeLimit);
    if (!text) return std::nullopt;
    return std::string(velko::toolbox::trim(*text));
}

std::optional<long long> readIntegerAttribute(const std::string& path) {
    return velko::toolbox::readNumber<long long>(path, attributeLimit);
}

std::optional<std::uint64_t> readCounterAttribute(const std::string& path) {
    return velko::toolbox::readNumber<std::uint64_t>(path, attributeLimit);
}

std::vector<NumberedEntry> numberedEntries(const std::string& folder, std::string_view prefix,
                                           std::string_view suffix) {
    std::vector<NumberedEntry> out;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size() - suffix.size();
        unsigned long number = 0;
        auto [ptr, ec] = std::from_chars(first, last, number);
        if (ec != std::errc{} || ptr != last) continue;
        out.push_back({number, name});
    }
    std::sort(out.begin(), out.end(),
              [](const NumberedEntry& a, const NumberedEntry& b) { return a.number < b.number; });
    return out;
}

}  // namespace cvelko
