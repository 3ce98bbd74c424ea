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
  prepareListener(fd);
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

// The app restarts the core while browsers still hold connections its mixed
// port accepted; the new core binds the port again at once. The listener
// takes Windows' default bind: SO_EXCLUSIVEADDRUSE would keep the port from a
// new listener until those connections were gone (a difference Wine, which
// maps sockets onto Linux ones, does not show), and SO_REUSEADDR would let
// another program share it.
TEST_F(SocketSysTest, ARestartedListenerBindsAtOnceWhileTheOldConnectionsLinger) {
  const SocketFd first = listenOn(0);
  ASSERT_GE(first, 0);
  for (const int option : {SO_EXCLUSIVEADDRUSE, SO_REUSEADDR}) {
    BOOL on = TRUE;
    int length = sizeof on;
    ASSERT_EQ(getsockopt(SOCKET(first), SOL_SOCKET, option, reinterpret_cast<char*>(&on), &length), 0);
    EXPECT_FALSE(on) << (option == SO_REUSEADDR ? "SO_REUSEADDR" : "SO_EXCLUSIVEADDRUSE");
  }
  const uint16_t port = boundPort(first);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in a = loopback(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  fd_set waiting;
  FD_ZERO(&waiting);
  FD_SET(SOCKET(first), &waiting);
  timeval limit{10, 0};
  ASSERT_EQ(::select(0, &waiting, nullptr, nullptr, &limit), 1);
  const SocketFd accepted = acceptStream(first);
  ASSERT_GE(accepted, 0);
  closeSocket(first);

  const SocketFd again = listenOn(port);
  EXPECT_GE(again, 0) << errorText(lastError());
  EXPECT_LT(listenOn(port), 0);  // and still the only one
  if (again >= 0) closeSocket(again);
  closeSocket(accepted);
  ::closesocket(client);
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
TEST_F(SocketSysTest, DatagramsTravelBothWaysAndAnEmptyQueueWouldBlock) {
  const SocketFd a = openDatagram(AF_INET);
  const SocketFd b = openDatagram(AF_INET);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(SOCKET(a), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::bind(SOCKET(b), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  char buffer[64];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  // Non-blocking from the start: nothing queued is an answer, not a wait.
  EXPECT_EQ(receiveFrom(a, buffer, sizeof buffer, &from, &fromLength), -1);
  EXPECT_TRUE(wouldBlock(lastError()));
  const sockaddr_in toA = loopback(boundPort(a));
  ASSERT_EQ(sendTo(b, "ping", 4, reinterpret_cast<const sockaddr*>(&toA), sizeof toA), 4);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(SOCKET(a), &readable);
  timeval limit{10, 0};
  ASSERT_EQ(::select(0, &readable, nullptr, nullptr, &limit), 1);
  fromLength = sizeof from;
  const long n = receiveFrom(a, buffer, sizeof buffer, &from, &fromLength);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  // The sender's address, as the SOCKS relay answers to it.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port), boundPort(b));
  closeSocket(a);
  closeSocket(b);
}

TEST(SocketSysText, ClassicIpv4FormsReadAsOnLinux) {
  const struct {
    const char* text;
    const char* address;  // nullptr: not an address
  } cases[] = {
      {"192.168.8.20", "192.168.8.20"},
      {"3232237588", "192.168.8.20"},
      {"0xc0a80814", "192.168.8.20"},
      {"0300.0250.010.024", "192.168.8.20"},
      {"192.168.2068", "192.168.8.20"},
      {"10.1", "10.0.0.1"},
      {"", nullptr},
      {"192.168.8.20.nip.test", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"web.test", nullptr},
  };
  for (const auto& c : cases) {
    uint8_t bytes[4] = {};
    const bool read = parseClassicIpv4(c.text, bytes);
    ASSERT_EQ(read, c.address != nullptr) << c.text;
    if (read) {
      const std::string text = std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' +
                               std::to_string(bytes[2]) + '.' + std::to_string(bytes[3]);
      EXPECT_EQ(text, c.address) << c.text;
    }
  }
}

}  // namespace zelk::standin::sys
