#include "tools/core/socket_sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zelk::standin::sys {

bool startNetworking() { return true; }

int lastError() { return errno; }

std::string errorText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
bool connectPending(int error) { return error == EINPROGRESS; }
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

SocketFd openStream(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

SocketFd acceptStream(SocketFd listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void closeSocket(SocketFd fd) { ::close(fd); }

void setNonBlocking(SocketFd fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void setNoDelay(SocketFd fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void prepareListener(SocketFd fd) {
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void setKeepAlive(SocketFd fd, int idleSeconds, int intervalSeconds, int count) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int bindToDevice(SocketFd fd, int, const std::string& device) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size())) != 0)
    return errno;
  return 0;
}

int pendingError(SocketFd fd) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

void shutdownWrite(SocketFd fd) { ::shutdown(fd, SHUT_WR); }

long receive(SocketFd fd, char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); }

long sendSome(SocketFd fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

long sendPieces(SocketFd fd, const Piece* pieces, std::size_t count) {
  constexpr std::size_t kMaxGather = 64;
  iovec gather[kMaxGather];
  if (count > kMaxGather) count = kMaxGather;
  for (std::size_t i = 0; i < count; ++i) gather[i] = {const_cast<char*>(pieces[i].data), pieces[i].size};
  msghdr message{};
  message.msg_iov = gather;
  message.msg_iovlen = count;
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

SocketFd openDatagram(int family) { return ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

long receiveFrom(SocketFd fd, char* buffer, std::size_t size, sockaddr_storage* from, socklen_t* fromLength) {
  return ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), fromLength);
}

long sendTo(SocketFd fd, const char* data, std::size_t size, const sockaddr* to, socklen_t toLength) {
  return ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, to, toLength);
}

bool parseClassicIpv4(const std::string& text, std::uint8_t out[4]) {
  in_addr a4{};
  if (text.empty() || inet_aton(text.c_str(), &a4) == 0) return false;
  std::memcpy(out, &a4.s_addr, 4);
  return true;
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace zelk::standin::sys
