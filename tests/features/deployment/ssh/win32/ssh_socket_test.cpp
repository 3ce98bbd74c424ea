#include "features/deployment/ssh/ssh_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace zelk {
namespace {

struct Winsock {
  Winsock() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};

// A listener on 127.0.0.1, a client connected to it and the accepted end.
struct Connection {
  SOCKET listener = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;

  Connection() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    server = accept(listener, nullptr, nullptr);
    EXPECT_NE(server, INVALID_SOCKET);
    // One generous limit, so that a missing end fails instead of hanging.
    const DWORD limit = 30000;
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  }
  ~Connection() {
    for (SOCKET s : {listener, client, server}) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
  }
};

std::string receive(SOCKET s, int want) {
  std::string out;
  char buffer[256];
  while (static_cast<int>(out.size()) < want) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The client's copy carries the connection on its own once the socket it was
// made from is closed, as the connecting side closes its own right after.
TEST(SshSocket, TheDuplicateCarriesTheConnectionAfterTheOriginalIsClosed) {
  Winsock winsock;
  Connection connection;
  const SshSocket copy = duplicateSshSocket(static_cast<std::intptr_t>(connection.client));
  ASSERT_NE(copy, kNoSshSocket);
  EXPECT_NE(static_cast<SOCKET>(copy), connection.client);
  closesocket(connection.client);
  connection.client = INVALID_SOCKET;

  const std::string hello = "SSH-2.0-test\r\n";
  ASSERT_EQ(send(static_cast<SOCKET>(copy), hello.data(), static_cast<int>(hello.size()), 0),
            static_cast<int>(hello.size()));
  EXPECT_EQ(receive(connection.server, static_cast<int>(hello.size())), hello);
  ASSERT_EQ(send(connection.server, "ok", 2, 0), 2);
  EXPECT_EQ(receive(static_cast<SOCKET>(copy), 2), "ok");

  // The shutdown ends the connection for the peer while the socket stays open.
  shutdownSshSocket(copy);
  char byte = 0;
  EXPECT_EQ(recv(connection.server, &byte, 1, 0), 0);
  closeSshSocket(copy);
  EXPECT_EQ(send(static_cast<SOCKET>(copy), "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(SshSocket, ASocketThatIsNoneGivesNoCopy) {
  Winsock winsock;
  EXPECT_EQ(duplicateSshSocket(static_cast<std::intptr_t>(INVALID_SOCKET)), kNoSshSocket);
}

// The client reads its known-hosts files from this path: it must open and
// read as empty.
TEST(SshSocket, TheEmptyFileOpensAndReadsNothing) {
  std::FILE* file = std::fopen(emptyFilePath(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fgetc(file), EOF);
  std::fclose(file);
}

}  // namespace
}  // namespace zelk
