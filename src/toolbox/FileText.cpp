#include "FileText.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velko::toolbox {

std::optional<std::string> readRegularFile(const std::string& path, size_t limit, bool noFollow) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= limit) {
        std::string bytes;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() <= limit)
            bytes.append(buf, static_cast<size_t>(n));
        if (n == 0 && bytes.size() <= limit) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

namespace {

// The file's bytes up to `limit`, read in pieces until the end; with `onePiece`, a read
// that returns less than was asked for is taken as the end (procfs's per-process records).
std::optional<std::string> readUpTo(const std::string& path, size_t limit, bool onePiece) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < limit) {
        const size_t asked = std::min(sizeof buffer, limit - out.size());
        const ssize_t n = ::read(fd, buffer, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (onePiece && static_cast<size_t>(n) < asked) break;
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, size_t limit) {
    return readUpTo(path, limit, false);
}

std::optional<std::string> readProcRecord(const std::string& path, size_t limit) {
    return readUpTo(path, limit, true);
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.emplace_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

bool makeOwnFolders(const std::string& folder, bool last) {
    struct stat st {};
    const int found = last ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st);
    if (found == 0) return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (errno != ENOENT) return false;
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (!makeOwnFolders(folder.substr(0, slash), false)) return false;
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    // Made by someone else in the meantime: taken on the same terms.
    return errno == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

}  // namespace

bool makeOwnFolders(const std::string& folder) { return makeOwnFolders(folder, true); }

}  // namespace velko::toolbox
