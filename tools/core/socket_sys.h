#pragma once

// The few socket calls that differ between the POSIX kernels and Winsock,
// behind one small interface. The calls both share (bind, listen, connect,
// getsockname, getpeername) stay where they are used. Qt-free: the Windows
// implementation lives in win32/, the POSIX one in posix/.
// The system's socket headers and handle type (SocketFd), one header each,
// which CMake names: tools/core/posix/socket_system.h,
// tools/core/win32/socket_system.h.
#include ZELK_SOCKET_SYSTEM_HEADER

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::standin::sys {

// A socket handle (SocketFd): a descriptor on POSIX, a pointer-sized SOCKET
// on Windows (INVALID_SOCKET reads as -1 either way, so "fd < 0" means "none").
constexpr SocketFd kNoSocket = -1;

// Once per process, before the first socket (Winsock's start-up).
bool startNetworking();

// The error of the last failed socket call on this thread.
int lastError();
// The lower-case texts the Go runtime prints for an error
// ("address already in use", "connection refused"), on every system.
std::string errorText(int error);
bool wouldBlock(int error);
bool interrupted(int error);
bool connectPending(int error);    // a non-blocking connect that is under way
bool outOfDescriptors(int error);  // accept cannot take more now

// A non-blocking TCP socket that child processes do not inherit.
SocketFd openStream(int family);
// The next waiting client, non-blocking and not inherited; kNoSocket with
// lastError() set when none.
SocketFd acceptStream(SocketFd listener);
void closeSocket(SocketFd fd);
void setNonBlocking(SocketFd fd);
void setNoDelay(SocketFd fd);
// Makes a listener that a restart can replace at once, while the connections
// of the one before still linger, and that a second listener is refused
// beside: on POSIX SO_REUSEADDR; on Windows the system's default bind (its
// SO_REUSEADDR would let a second program share the port, and
// SO_EXCLUSIVEADDRUSE keeps the port from a new listener until the old one's
// connections are gone).
void prepareListener(SocketFd fd);
// Keep-alive probes: idle seconds before the first, seconds between them, and
// how many unanswered ones end the connection.
void setKeepAlive(SocketFd fd, int idleSeconds, int intervalSeconds, int count);
// Outgoing traffic leaves through the named interface only; 0 or an error.
int bindToDevice(SocketFd fd, int family, const std::string& device);
// SO_ERROR of a socket whose connect has completed.
int pendingError(SocketFd fd);
void shutdownWrite(SocketFd fd);

// recv/send: the count moved, 0 at the end of the stream (receive only) or -1
// with lastError() set. Sending never raises SIGPIPE.
long receive(SocketFd fd, char* buffer, std::size_t size);
long sendSome(SocketFd fd, const char* data, std::size_t size);
struct Piece {
  const char* data;
  std::size_t size;
};
// Sends the pieces in order in one gathering call.
long sendPieces(SocketFd fd, const Piece* pieces, std::size_t count);

// A non-blocking UDP socket that child processes do not inherit.
SocketFd openDatagram(int family);
// recvfrom/sendto on a non-blocking socket: the count moved or -1 with
// lastError() set.
long receiveFrom(SocketFd fd, char* buffer, std::size_t size, sockaddr_storage* from, socklen_t* fromLength);
long sendTo(SocketFd fd, const char* data, std::size_t size, const sockaddr* to, socklen_t toLength);

// The classic IPv4 forms inet_aton reads ("10.1", "0x7f.1", "2130706433"),
// as four bytes in network order.
bool parseClassicIpv4(const std::string& text, std::uint8_t out[4]);

// Lifts the per-process descriptor limit as far as allowed (POSIX only).
void raiseFileLimit();

}  // namespace zelk::standin::sys
