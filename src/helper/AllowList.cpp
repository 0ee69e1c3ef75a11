#include "AllowList.hpp"

#include <iterator>

#include "FileText.hpp"

namespace velko::helper::AllowList {

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (n - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

std::set<std::string> parse(std::string_view text, const Warn& warn) {
    std::set<std::string> paths;
    size_t start = 0;
    size_t number = 0;
    while (start <= text.size()) {
        ++number;
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // A file saved with Windows line ends would otherwise list paths ending in a
        // carriage return, which name no file and refuse everyone without a word.
        const char* problem = nullptr;
        if (line.find('\r') != std::string_view::npos)
            problem = "it holds a carriage return (save the file with Unix line ends)";
        else if (!isValidUtf8(line))
            problem = "it is not valid UTF-8";
        if (problem) {
            if (warn) warn("allow-list line " + std::to_string(number) + " ignored: " + problem);
            continue;
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            const size_t last = line.find_last_not_of(" \t");
            paths.emplace(line.substr(first, last - first + 1));
        }
    }
    return paths;
}

std::set<std::string> load(const std::string& file, const Warn& warn) {
    const auto contents = toolbox::readFile(file);
    if (!contents) return {};
    return parse(*contents, warn);
}

std::string joined(const std::set<std::string>& paths) {
    std::string out;
    for (const auto& path : paths) {
        if (!out.empty()) out += ", ";
        out += path;
    }
    return out;
}

}  // namespace velko::helper::AllowList
