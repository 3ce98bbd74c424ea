#include "features/deployment/ssh/ssh_socket.h"

#include <winsock2.h>

namespace zelk {

// Winsock has no dup: the socket is duplicated into this same process
// through its protocol information, which keeps the connection alive until
// the last of the two is closed.
SshSocket duplicateSshSocket(std::intptr_t connected) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(static_cast<SOCKET>(connected), GetCurrentProcessId(), &info) != 0)
    return kNoSshSocket;
  const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return copy == INVALID_SOCKET ? kNoSshSocket : static_cast<SshSocket>(copy);
}

void shutdownSshSocket(SshSocket socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

void closeSshSocket(SshSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

// The null device, which every program of the system may open.
const char* emptyFilePath() { return "NUL"; }

}  // namespace zelk
