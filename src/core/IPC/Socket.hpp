#pragma once
// Socket plumbing shared by the client call and the server.

#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::ipc_detail {

// Owns one file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The Unix address of `path`: its first 103 bytes and a terminating NUL. Nothing for
// an empty path.
std::optional<sockaddr_un> socketAddress(const std::string& path);

// One send of `bytes` that never raises a broken-pipe signal; `complete` (if given)
// tells whether every byte went out.
void sendOnce(int fd, std::string_view bytes, bool* complete = nullptr);

// The peer's process id as the socket layer reports it; 0 when unavailable.
int32_t peerProcess(int fd);

}  // namespace velko::ipc_detail
