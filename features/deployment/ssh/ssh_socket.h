#pragma once

#include <cstdint>

namespace zelk {

// The connected socket the SSH client reads and writes, as the system names
// it: a descriptor on Linux, a SOCKET (pointer-sized) on Windows. Plain C++,
// so that each system's side sits with its own calls.
using SshSocket = std::intptr_t;
constexpr SshSocket kNoSshSocket = -1;

// A socket of the client's own for the connection behind `connected`, which
// the caller may then close without ending the connection; kNoSshSocket when
// the system refuses. The new socket is not inherited by child processes.
SshSocket duplicateSshSocket(std::intptr_t connected);
// Ends the connection both ways without closing the socket: the peer sees the
// end at once.
void shutdownSshSocket(SshSocket socket);
void closeSshSocket(SshSocket socket);

// A path the client may open for reading that never holds anything.
const char* emptyFilePath();

}  // namespace zelk
