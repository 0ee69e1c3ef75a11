#include "velko/HookLog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/System.hpp"
#include "velko/Paths.hpp"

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

// Keeps the last `trimmedSize` bytes, starting at the next character boundary so the
// kept text stays valid UTF-8 (and readable by `tail`).
void trim(int fd, off_t size) {
    std::string kept;
    if (!readAll(fd, kept, static_cast<size_t>(trimmedSize), size - trimmedSize)) return;
    size_t start = 0;
    while (start < 3 && start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) ++start;
    if (!writeAll(fd, kept.data() + start, kept.size() - start, 0)) return;
    if (::ftruncate(fd, static_cast<off_t>(kept.size() - start)) != 0) return;
}

bool isUtf8(const std::string& text) {
    if (text.empty()) return true;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace

const std::string& path() {
    static const std::string file = paths::userDataDirectory() + "/hooks.log";
    return file;
}

void write(const std::string& message) { write(message, path()); }

void write(const std::string& message, const std::string& file) {
    const std::string line = timestamp() + "  " + message + "\n";
    std::lock_guard guard(writers);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
    }
    LockedFile locked(fd, LOCK_EX);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (st.st_size > trimThreshold) {
        trim(fd, st.st_size);
        if (::fstat(fd, &st) != 0) return;
    }
    writeAll(fd, line.data(), line.size(), st.st_size);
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
    if (!isUtf8(text)) return {};

    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    if (lines.size() > static_cast<size_t>(count)) lines.erase(lines.begin(), lines.end() - count);
    return lines;
}

}  // namespace velko::HookLog
