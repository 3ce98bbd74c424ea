// The Winsock side of the core's socket calls (see tools/core/socket_sys.h).
// Winsock before the headers that build on it.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <netioapi.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "tools/core/socket_sys.h"
#include "tools/core/win32/wide_text.h"

namespace zelk::standin::sys {

namespace {

SOCKET handle(SocketFd fd) { return static_cast<SOCKET>(fd); }

int clampedSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// Sockets are kernel handles: keep them out of every child process, or a
// probe core's children would hold the app's ports open.
void keepFromChildren(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// A non-blocking socket that child processes do not inherit.
SocketFd openSocket(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Systems before Windows 7 SP1 refuse the flag: clear the bit afterwards.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) keepFromChildren(s);
  }
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return static_cast<SocketFd>(s);
}

}  // namespace

bool startNetworking() {
  WSADATA data{};
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

int lastError() { return WSAGetLastError(); }

std::string errorText(int error) {
  // The texts the Go runtime prints on Linux, so that the app and its users
  // read the same words from either build.
  switch (error) {
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAENETDOWN:
      return "network is down";
    case WSAEHOSTDOWN:
      return "host is down";
    case WSAENETRESET:
      return "network dropped connection on reset";
    case WSAEACCES:
      return "permission denied";
    case WSAEMFILE:
      return "too many open files";
    case WSAENOBUFS:
      return "no buffer space available";
    case WSAEAFNOSUPPORT:
      return "address family not supported by protocol";
    case WSAEINVAL:
      return "invalid argument";
    case WSAENOTCONN:
      return "transport endpoint is not connected";
    case WSAESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case WSAEWOULDBLOCK:
      return "resource temporarily unavailable";
    case WSAEINPROGRESS:
      return "operation now in progress";
    case WSAEINTR:
      return "interrupted system call";
    case ERROR_NOT_FOUND:
      return "no such device";
    case EPIPE:
      return "broken pipe";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      DWORD(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? toUtf8(std::wstring(text, n)) : "winsock error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

bool wouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }
bool connectPending(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
bool outOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

SocketFd openStream(int family) { return openSocket(family, SOCK_STREAM, IPPROTO_TCP); }

SocketFd acceptStream(SocketFd listener) {
  const SOCKET s = ::accept(handle(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  keepFromChildren(s);
  setNonBlocking(static_cast<SocketFd>(s));
  return static_cast<SocketFd>(s);
}

void closeSocket(SocketFd fd) { ::closesocket(handle(fd)); }

void setNonBlocking(SocketFd fd) {
  u_long on = 1;
  ioctlsocket(handle(fd), FIONBIO, &on);
}

void setNoDelay(SocketFd fd) {
  const BOOL one = TRUE;
  setsockopt(handle(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Neither option: the default bind already refuses a second listener.
void prepareListener(SocketFd) {}

void setKeepAlive(SocketFd fd, int idleSeconds, int intervalSeconds, int count) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = ULONG(idleSeconds) * 1000;
  values.keepaliveinterval = ULONG(intervalSeconds) * 1000;
  DWORD returned = 0;
  WSAIoctl(handle(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  // The probe count is settable from Windows 10 1703 (TCP_KEEPCNT); older
  // systems keep their fixed ten.
  constexpr int kTcpKeepCount = 16;
  setsockopt(handle(fd), IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
}

int bindToDevice(SocketFd fd, int family, const std::string& device) {
  // The host names an interface by its alias ("Ethernet"); a number is
  // taken as the index itself.
  NET_IFINDEX index = 0;
  if (!device.empty() &&
      std::all_of(device.begin(), device.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    index = NET_IFINDEX(std::stoul(device));
  } else {
    NET_LUID luid{};
    if (ConvertInterfaceAliasToLuid(fromUtf8(device).c_str(), &luid) != NO_ERROR ||
        ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR)
      return ERROR_NOT_FOUND;
  }
  int rc = 0;
  if (family == AF_INET6) {
    const DWORD value = index;
    rc = setsockopt(handle(fd), IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&value),
                    sizeof value);
  } else {
    // IPv4 takes the index in network byte order.
    const DWORD value = htonl(index);
    rc = setsockopt(handle(fd), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                    sizeof value);
  }
  return rc == 0 ? 0 : WSAGetLastError();
}

int pendingError(SocketFd fd) {
  int err = 0;
  int len = sizeof err;
  getsockopt(handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  return err;
}

void shutdownWrite(SocketFd fd) { ::shutdown(handle(fd), SD_SEND); }

long receive(SocketFd fd, char* buffer, std::size_t size) {
  const int n = ::recv(handle(fd), buffer, clampedSize(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendSome(SocketFd fd, const char* data, std::size_t size) {
  const int n = ::send(handle(fd), data, clampedSize(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendPieces(SocketFd fd, const Piece* pieces, std::size_t count) {
  constexpr std::size_t kMaxGather = 64;
  WSABUF gather[kMaxGather];
  count = std::min(count, kMaxGather);
  for (std::size_t i = 0; i < count; ++i) {
    gather[i].buf = const_cast<char*>(pieces[i].data);
    gather[i].len = ULONG(std::min<std::size_t>(pieces[i].size, ULONG_MAX / 2));
  }
  DWORD sent = 0;
  if (WSASend(handle(fd), gather, DWORD(count), &sent, 0, nullptr, nullptr) != 0) return -1;
  return long(sent);
}

SocketFd openDatagram(int family) {
  const SocketFd fd = openSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == kNoSocket) return fd;
  // Otherwise, after a datagram sent from it met a closed port, an
  // unconnected socket would fail its next receive with WSAECONNRESET; POSIX
  // reports such errors on connected sockets only.
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(handle(fd), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  return fd;
}

long receiveFrom(SocketFd fd, char* buffer, std::size_t size, sockaddr_storage* from, socklen_t* fromLength) {
  const int n =
      ::recvfrom(handle(fd), buffer, clampedSize(size), 0, reinterpret_cast<sockaddr*>(from), fromLength);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendTo(SocketFd fd, const char* data, std::size_t size, const sockaddr* to, socklen_t toLength) {
  const int n = ::sendto(handle(fd), data, clampedSize(size), 0, to, toLength);
  return n == SOCKET_ERROR ? -1 : n;
}

bool parseClassicIpv4(const std::string& text, std::uint8_t out[4]) {
  in_addr a4{};
  LPSTR end = nullptr;
  if (text.empty() || RtlIpv4StringToAddressA(text.c_str(), FALSE, &end, &a4) != 0 || *end != '\0')
    return false;
  std::memcpy(out, &a4.s_addr, 4);
  return true;
}

void raiseFileLimit() {}

}  // namespace zelk::standin::sys
