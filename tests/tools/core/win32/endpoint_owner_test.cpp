#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "tools/core/win32/endpoint_owner.h"
#include "tools/core/win32/wide_text.h"

namespace zelk::standin::sys {
namespace {

std::array<uint8_t, 16> mapped(uint32_t hostOrderV4) {
  std::array<uint8_t, 16> ip{};
  ip[10] = ip[11] = 0xFF;
  const uint32_t net = htonl(hostOrderV4);
  std::memcpy(ip.data() + 12, &net, 4);
  return ip;
}

std::array<uint8_t, 16> v6Loopback() {
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  return ip;
}

uint16_t localPort(SOCKET s) {
  sockaddr_storage a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::string ownImage() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return toUtf8(path);
}

bool samePath(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// Wine lists every endpoint but gives none an owner (pid 0, the idle
// process); Windows names the process.
void expectThisProcess(const EndpointOwner& owner) {
  if (owner.pid == 0) return;
  EXPECT_EQ(owner.pid, GetCurrentProcessId());
  EXPECT_TRUE(samePath(owner.path, ownImage())) << owner.path << " vs " << ownImage();
}

class EndpointOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

TEST_F(EndpointOwnerTest, FindsThisProcessBehindItsOwnTcpClientAndUdpSocket) {
  // A real loopback connection: its client end is ours.
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  a.sin_port = htons(localPort(listener));
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const SOCKET server = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);

  const auto tcp = findEndpointOwner(false, mapped(INADDR_LOOPBACK), localPort(client));
  ASSERT_TRUE(tcp);
  expectThisProcess(*tcp);

  // UDP on the wildcard address holds the port for a loopback source too.
  const SOCKET udp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const auto datagram = findEndpointOwner(true, mapped(INADDR_LOOPBACK), localPort(udp));
  ASSERT_TRUE(datagram);
  expectThisProcess(*datagram);

  // The TCP table does not answer for the UDP port, nor the UDP table for
  // the TCP client.
  const uint16_t udpPort = localPort(udp);
  const uint16_t clientPort = localPort(client);
  ::closesocket(udp);
  ::closesocket(server);
  ::closesocket(client);
  ::closesocket(listener);
  EXPECT_FALSE(findEndpointOwner(true, mapped(INADDR_LOOPBACK), clientPort));
  EXPECT_FALSE(findEndpointOwner(false, mapped(INADDR_LOOPBACK), udpPort));
}

TEST_F(EndpointOwnerTest, FindsAnIpv6ClientAndNothingForAnUnheldPort) {
  const SOCKET listener = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(::listen(listener, 4), 0);
  a.sin6_port = htons(localPort(listener));
  const SOCKET client = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const auto owner = findEndpointOwner(false, v6Loopback(), localPort(client));
  ASSERT_TRUE(owner);
  expectThisProcess(*owner);
  // The same port on the IPv4 loopback is not this socket.
  EXPECT_FALSE(findEndpointOwner(false, mapped(INADDR_LOOPBACK), localPort(client)));
  ::closesocket(client);
  ::closesocket(listener);
}

TEST_F(EndpointOwnerTest, NamesTheImageOfARunningProcess) {
  EXPECT_TRUE(samePath(processImagePath(GetCurrentProcessId()), ownImage()));
  EXPECT_EQ(processImagePath(0xFFFFFFF0u), "");
}

}  // namespace
}  // namespace zelk::standin::sys
