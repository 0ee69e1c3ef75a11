#include "platform/linux/LinuxUnitFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/linux/LinuxProcSys.hpp"

namespace velko::platform::linux {
namespace {

constexpr size_t unitFileLimit = 256 << 10;  // real unit files are a few kilobytes
constexpr size_t descriptionLimit = 256;
constexpr size_t knownUnitsLimit = 4096;

// The manager's escaping undone: "-" stands for "/", "\xNN" for the byte NN.
std::string unescapeName(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-') {
            out.push_back('/');
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string expand(std::string_view value, std::string_view unit) {
    const std::string_view full = unit;
    std::string_view stem = unit.substr(0, unit.rfind('.'));
    const auto at = stem.find('@');
    const std::string_view prefix = stem.substr(0, at);
    const std::string_view instance =
        at == std::string_view::npos ? std::string_view{} : stem.substr(at + 1);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        const char spec = value[++i];
        switch (spec) {
            case '%':
                out.push_back('%');
                break;
            case 'n':
                out.append(full);
                break;
            case 'N':
                out.append(stem);
                break;
            case 'p':
                out.append(prefix);
                break;
            case 'P':
                out.append(unescapeName(prefix));
                break;
            case 'i':
                out.append(instance);
                break;
            case 'I':
                out.append(unescapeName(instance));
                break;
            default:  // a specifier of the host or the user: left as written
                out.push_back('%');
                out.push_back(spec);
        }
    }
    return out;
}

}  // namespace

bool plainUnitName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.' ||
                        c == '@' || c == '\\';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> unitDescription(std::string_view text, std::string_view unit) {
    std::optional<std::string> found;
    bool inUnit = false;
    std::string line;
    for (std::string_view piece : lines(text)) {
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        // A comment line ends nothing: it is dropped even inside a continued value.
        std::string_view bare = trim(piece);
        if (!bare.empty() && (bare.front() == '#' || bare.front() == ';')) continue;
        if (!piece.empty() && piece.back() == '\\') {
            line.append(piece.substr(0, piece.size() - 1));
            line.push_back(' ');
            continue;
        }
        line.append(piece);
        std::string_view l = trim(line);
        if (!l.empty() && l.front() == '[') {
            inUnit = l == "[Unit]";
        } else if (inUnit) {
            auto eq = l.find('=');
            if (eq != std::string_view::npos && trim(l.substr(0, eq)) == "Description") {
                found = expand(trim(l.substr(eq + 1)), unit);
            }
        }
        line.clear();
    }
    if (!found) return std::nullopt;
    std::string value(trim(*found));
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (value.empty() || control) return std::nullopt;
    if (value.size() > descriptionLimit) value.resize(descriptionLimit);
    return value;
}

std::optional<std::string> UnitDescriptions::read(const std::string& unit) const {
    if (!plainUnitName(unit) || unit.front() == '.') return std::nullopt;
    std::vector<std::string> names{unit};
    if (auto at = unit.find('@'); at != std::string::npos) {
        auto dot = unit.rfind('.');
        if (dot != std::string::npos && dot > at)
            names.push_back(unit.substr(0, at + 1) + unit.substr(dot));
    }
    // The first file found on the search path is the unit; a template stands in for
    // an instance that has no file of its own.
    for (const auto& name : names)
        for (const auto& dir : dirs_)
            if (auto text = toolbox::readRegularFile(dir + "/" + name, unitFileLimit))
                return unitDescription(*text, unit);
    return std::nullopt;
}

const std::optional<std::string>& UnitDescriptions::of(const std::string& unit) {
    if (auto it = known_.find(unit); it != known_.end()) return it->second;
    if (known_.size() > knownUnitsLimit) known_.clear();
    return known_.emplace(unit, read(unit)).first->second;
}

}  // namespace velko::platform::linux
