#include "velko/HookLog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/System.hpp"
#include "velko/Paths.hpp"
#include "velko/Shell.hpp"

namespace velko::HookLog {
namespace {

std::mutex writers;

class LockedFile {
public:
    LockedFile(int fd, int lockKind) : fd_(fd) {
        if (fd_ >= 0) {
            while (::flock(fd_, lockKind) != 0 && errno == EINTR) {
            }
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string timestamp() {
    const double now = platform::system().clock->now();
    std::time_t seconds = static_cast<std::time_t>(std::floor(std::isfinite(now) ? now : 0.0));
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return "0000-00-00 00:00:00";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool writeAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool readAll(int fd, std::string& into, size_t size, off_t offset) {
    into.resize(size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, into.data() + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    into.resize(got);
    return got == size;
}

// Keeps the entries that begin within the last `trimmedSize` bytes: the cut moves on to
// the start of the next entry, so the log never opens with the tail of a cut one.
bool trim(int fd, off_t size) {
    std::string kept;
    // One byte more than is kept: whether the cut falls just after a line feed.
    if (!readAll(fd, kept, static_cast<size_t>(trimmedSize) + 1, size - trimmedSize - 1))
        return false;
    size_t start = kept.find('\n');
    start = start == std::string::npos ? kept.size() : start + 1;
    if (!writeAll(fd, kept.data() + start, kept.size() - start, 0)) return false;
    return ::ftruncate(fd, static_cast<off_t>(kept.size() - start)) == 0;
}

// One entry per line: a line break inside a message is written as the two characters
// "\n" (or "\r"), so that no message can add an entry of its own making.
std::string escaped(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

const std::string& path() {
    static const std::string file = paths::userDataDirectory() + "/hooks.log";
    return file;
}

bool write(const std::string& message, std::string* why) { return write(message, path(), why); }

bool write(const std::string& message, const std::string& file, std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = what;
        return false;
    };
    const std::string line = timestamp() + "  " + escaped(message) + "\n";
    std::lock_guard guard(writers);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::error_code made;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), made);
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // A folder that could not be made says more than the missing file it leads to.
        if (fd < 0)
            return fail(made ? "could not create its folder: " + made.message() : reason(errno));
    }
    LockedFile locked(fd, LOCK_EX);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(reason(errno));
    if (st.st_size > trimThreshold) {
        if (!trim(fd, st.st_size)) return fail("could not trim it: " + reason(errno));
        if (::fstat(fd, &st) != 0) return fail(reason(errno));
    }
    errno = 0;
    if (!writeAll(fd, line.data(), line.size(), st.st_size)) {
        const int error = errno;
        // A line cut short would run into the next entry: take it back.
        if (::ftruncate(fd, st.st_size) != 0) {
        }
        return fail(error ? reason(error) : "nothing was written");
    }
    return true;
}

std::vector<std::string> tail(int count) { return tail(count, path()); }

std::vector<std::string> tail(int count, const std::string& file) {
    if (count <= 0) return {};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    LockedFile locked(fd, LOCK_SH);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string text;
    readAll(fd, text, static_cast<size_t>(st.st_size), 0);

    // The last `count` lines, each decoded on its own: a line of other bytes shows with
    // replacement characters and leaves the rest as written.
    std::vector<std::string> lines;
    size_t end = text.size();
    while (end > 0 && lines.size() < static_cast<size_t>(count)) {
        size_t start = end;
        while (start > 0 && text[start - 1] != '\n') --start;
        if (end > start) lines.push_back(Shell::decodeUtf8(text.substr(start, end - start)));
        end = start > 0 ? start - 1 : 0;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace velko::HookLog
