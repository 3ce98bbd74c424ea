#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "tools/core/socket_sys.h"

namespace zelk::standin::sys {
namespace {

class SocketSysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(startNetworking()); }
  void TearDown() override { WSACleanup(); }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t boundPort(SocketFd fd) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(SOCKET(fd), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listener on an ephemeral loopback port, as the core opens its own.
SocketFd listenOn(uint16_t port) {
  const SocketFd fd = openStream(AF_INET);
  if (fd < 0) return kNoSocket;
  reserveAddress(fd);
  const sockaddr_in a = loopback(port);
  if (::bind(SOCKET(fd), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(SOCKET(fd), 16) != 0) {
    closeSocket(fd);
    return kNoSocket;
  }
  return fd;
}

TEST_F(SocketSysTest, ATakenPortIsRefusedEvenToAProgramThatAsksToShareIt) {
  const SocketFd first = listenOn(0);
  ASSERT_GE(first, 0);
  const uint16_t port = boundPort(first);
  // Another program asking for the shared use Windows grants with
  // SO_REUSEADDR, and one that asks nothing: both must be refused.
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "SO_REUSEADDR" : "plain");
    const SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(second, INVALID_SOCKET);
    const BOOL one = TRUE;
    if (share) setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    const sockaddr_in a = loopback(port);
    EXPECT_NE(::bind(second, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // Windows answers the sharing request with an access error.
    EXPECT_EQ(lastError(), share ? WSAEACCES : WSAEADDRINUSE);
    ::closesocket(second);
  }
  // Our own second listener fails the same way, with the Linux words.
  EXPECT_LT(listenOn(port), 0);
  EXPECT_EQ(errorText(lastError()), "address already in use");
  closeSocket(first);
}

TEST_F(SocketSysTest, StreamsCarryGatheredPiecesAndReportTheirStates) {
  const SocketFd listener = listenOn(0);
  ASSERT_GE(listener, 0);
  const SocketFd client = openStream(AF_INET);
  ASSERT_GE(client, 0);
  const sockaddr_in a = loopback(boundPort(listener));
  if (::connect(SOCKET(client), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    EXPECT_TRUE(connectPending(lastError())) << lastError();
  }
  SocketFd server = kNoSocket;
  for (int i = 0; i < 500 && server < 0; ++i) {
    server = acceptStream(listener);
    if (server < 0) {
      ASSERT_TRUE(wouldBlock(lastError())) << lastError();
      Sleep(10);
    }
  }
  ASSERT_GE(server, 0);
  EXPECT_EQ(pendingError(client), 0);

  // Nothing sent yet: a non-blocking read would block rather than wait.
  char buffer[64] = {};
  EXPECT_EQ(receive(server, buffer, sizeof buffer), -1);
  EXPECT_TRUE(wouldBlock(lastError()));

  const Piece pieces[] = {{"GET ", 4}, {"", 0}, {"/version", 8}, {" HTTP/1.1", 9}};
  EXPECT_EQ(sendPieces(client, pieces, 4), 21);
  std::string got;
  for (int i = 0; i < 500 && got.size() < 21; ++i) {
    const long n = receive(server, buffer, sizeof buffer);
    if (n > 0)
      got.append(buffer, std::size_t(n));
    else
      Sleep(10);
  }
  EXPECT_EQ(got, "GET /version HTTP/1.1");

  // A half-close reaches the other side as the end of the stream.
  shutdownWrite(client);
  long n = -1;
  for (int i = 0; i < 500 && n != 0; ++i) {
    n = receive(server, buffer, sizeof buffer);
    if (n < 0) Sleep(10);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sendSome(server, "ok", 2), 2);
  closeSocket(server);
  closeSocket(client);
  closeSocket(listener);
}

TEST_F(SocketSysTest, FailuresReadAsOnLinux) {
  // A port nobody listens on: a refused connect, in the Go runtime's words.
  const SocketFd probe = listenOn(0);
  ASSERT_GE(probe, 0);
  const uint16_t closedPort = boundPort(probe);
  closeSocket(probe);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in a = loopback(closedPort);
  EXPECT_NE(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errorText(lastError()), "connection refused");
  ::closesocket(s);

  // An interface the system does not have.
  const SocketFd out = openStream(AF_INET);
  const int error = bindToDevice(out, AF_INET, "no such adapter \xe2\x9c\x93");
  EXPECT_NE(error, 0);
  EXPECT_EQ(errorText(error), "no such device");
  closeSocket(out);
}

}  // namespace
}  // namespace zelk::standin::sys
