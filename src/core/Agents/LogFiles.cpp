// Walks a folder tree with directory descriptors: the entries of each folder read
// straight into a buffer on the stack, one fstatat per candidate, without building a
// path object per entry.

#include "Agents/LogFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velko::agents {
namespace {

std::atomic<uint64_t> logOpens{0};

// Deeper trees than this are not a transcript store; stops runaway recursion.
constexpr int maxDepth = 48;

// A transcript file: a name before ".jsonl".
bool endsWithJsonl(const char* name, size_t len) {
    return len > 6 && std::string_view(name, len).ends_with(".jsonl");
}

Instant mtimeOf(const struct stat& st) {
    return static_cast<Instant>(st.st_mtim.tv_sec) + static_cast<Instant>(st.st_mtim.tv_nsec) / 1e9;
}

// Lists the folder open as `dirFd`: its log files to `out`, the names of its subfolders
// to `folders` (when `recursive`). Not inlined, so its buffer is off the stack before
// the walk goes deeper.
[[gnu::noinline]] void list(int dirFd, const std::string& path, Instant since, bool recursive,
                            std::vector<LogFile>& out, std::vector<std::string>& folders) {
    const size_t base = path.size();
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t got = ::getdents64(dirFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            const size_t len = std::strlen(name);
            const bool candidate = endsWithJsonl(name, len);
            const unsigned char type = e->d_type;
            if (type == DT_DIR || (type == DT_UNKNOWN && !candidate)) {
                if (recursive) folders.emplace_back(name, len);
                continue;
            }
            if (!candidate || (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN)) continue;
            struct stat st {};
            if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            if (mtimeOf(st) < since) continue;
            std::string file;
            file.reserve(base + 1 + len);
            file.append(path).append("/").append(name, len);
            out.push_back({std::move(file), static_cast<uint64_t>(st.st_size)});
        }
    }
}

// Lists the folder open as `dirFd`, goes into its subfolders, and closes it.
void walk(int dirFd, std::string& path, Instant since, bool recursive, int depth,
          std::vector<LogFile>& out) {
    std::vector<std::string> folders;
    list(dirFd, path, since, recursive && depth < maxDepth, out, folders);
    const size_t base = path.size();
    for (const std::string& name : folders) {
        const int sub =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        path.append("/").append(name);
        walk(sub, path, since, recursive, depth + 1, out);
        path.resize(base);
    }
    ::close(dirFd);
}

}  // namespace

std::vector<LogFile> logFilesSince(const std::string& folder, Instant since, bool recursive) {
    std::vector<LogFile> out;
    if (folder.empty()) return out;
    std::string path = folder;
    if (path[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return out;
        path = std::string(cwd) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    if (path == "/") path.clear();
    walk(fd, path, since, recursive, 0, out);
    return out;
}

uint64_t logOpenCount() { return logOpens.load(std::memory_order_relaxed); }
void countLogOpen() { logOpens.fetch_add(1, std::memory_order_relaxed); }

}  // namespace velko::agents
