#pragma once

// The Winsock side of socket_sys.h: the system's socket headers and handle.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace zelk::standin::sys {

using SocketFd = std::intptr_t;

}  // namespace zelk::standin::sys
