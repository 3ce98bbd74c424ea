#pragma once

// The POSIX side of socket_sys.h: the system's socket headers and handle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zelk::standin::sys {

using SocketFd = int;

}  // namespace zelk::standin::sys
