#include <sys/socket.h>

#include "IPC/Socket.hpp"

namespace velko::ipc_detail {

// Linux reports the connecting process through the socket's peer credentials.
int32_t peerProcess(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    if (size != sizeof(credentials)) return 0;
    return static_cast<int32_t>(credentials.pid);
}

}  // namespace velko::ipc_detail
