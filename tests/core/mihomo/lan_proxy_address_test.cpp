/*
 * Checks how LAN addresses are picked for sharing the proxy and how an address and port are tested
 * for binding. The picking is tested on literal adapter lists, and once on the machine's own
 * adapters. The binding tests use real loopback sockets: they hold a port or leave it free, run
 * the check, then bind again to see that nothing was left open.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QUdpSocket>

#include "core/mihomo/argument_error.h"
#include "core/mihomo/lan_proxy_address.h"
#include "core/mihomo/proxy_listener_settings.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"

using namespace zelk;
using zelk::test::freePort;

namespace {

// The server is local and closes on return, so asking does not itself keep the port.
bool tcpBindable(quint16 port) {
  QTcpServer server;
  return server.listen(QHostAddress::LocalHost, port);
}

bool udpBindable(quint16 port) {
  QUdpSocket socket;
  // Asks for exclusive use, so a socket still holding the port makes the bind fail instead of
  // sharing it.
  return socket.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress);
}

}  // namespace

TEST(LanProxyAddress, SelectKeepsLanAddressesOfRealAdapters) {
  struct Row {
    const char* name;
    std::vector<NetworkInterfaceAddresses> interfaces;
    std::vector<LanProxyAddress> expected;
  };
  const auto lan = [](const char* address, const char* iface) {
    return LanProxyAddress{QString::fromLatin1(address), QString::fromLatin1(iface)};
  };
  const Row rows[] = {
      {"only LAN IPv4 addresses",
       {{"eth0", {"192.168.1.5", "8.8.8.8", "fd00::5", "2001:db8::1"}}},
       {lan("192.168.1.5", "eth0")}},
      {"tunnel, TAP, loopback and our own adapters are skipped in any case",
       {{"Zelk", {"10.0.0.1"}},
        {"wintun0", {"10.0.0.2"}},
        {"TUN1", {"10.0.0.3"}},
        {"utun4", {"10.0.0.4"}},
        {"tap-windows", {"10.0.0.5"}},
        {"lo", {"10.0.0.6"}},
        {"lo0", {"10.0.0.7"}},
        {"ZELK-x", {"10.0.0.8"}},
        {"Ethernet", {"10.0.0.9"}}},
       {lan("10.0.0.9", "Ethernet")}},
      {"lo only when followed by digits or nothing",
       {{"local-bridge", {"172.16.0.1"}}},
       {lan("172.16.0.1", "local-bridge")}},
      {"an address held twice counts once, with the first adapter",
       {{"wlan0", {"192.168.0.7"}}, {"eth0", {"192.168.0.7", "192.168.0.8"}}},
       {lan("192.168.0.7", "wlan0"), lan("192.168.0.8", "eth0")}},
      {"sorted as text",
       {{"a", {"10.0.0.9", "10.0.0.10", "192.168.1.1", "172.20.0.1"}}},
       {lan("10.0.0.10", "a"), lan("10.0.0.9", "a"), lan("172.20.0.1", "a"), lan("192.168.1.1", "a")}},
      {"nothing to offer", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LanProxyAddress::select(row.interfaces), row.expected);
  }
}

TEST(LanProxyAddress, LoadListsOnlyAddressesTheListenerAccepts) {
  // The result depends on the machine; with no LAN adapter the list is empty and the loop checks
  // nothing.
  const std::vector<LanProxyAddress> addresses = test::await(LanProxyAddress::load());
  for (const LanProxyAddress& address : addresses) {
    EXPECT_TRUE(ProxyListenerSettings::isLanAddress(address.address)) << address.address.toStdString();
    EXPECT_FALSE(address.interfaceName.isEmpty());
  }
}

TEST(LanProxyAddress, CheckBindingBindsBothAndReleasesThem) {
  const quint16 port = freePort();
  // `await` passes on an error from the check, so reaching the next lines means both binds worked.
  test::await(LanProxyAddress::checkBinding(QStringLiteral("127.0.0.1"), port));
  EXPECT_TRUE(tcpBindable(port));
  EXPECT_TRUE(udpBindable(port));
}

TEST(LanProxyAddress, CheckBindingFailsOnAHeldPortAndLeavesNothingBound) {
  struct Row {
    const char* name;
    bool holdTcp;
  };
  for (const Row& row : {Row{"TCP held by another program", true}, Row{"only UDP held", false}}) {
    SCOPED_TRACE(row.name);
    const quint16 port = freePort();
    QTcpServer tcp;
    QUdpSocket udp;
    if (row.holdTcp) {
      ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, port));
    } else {
      // With TCP left free, the check gets past its TCP bind and fails only at UDP, the case where
      // it has something to undo.
      ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress));
    }
    EXPECT_THROW(test::await(LanProxyAddress::checkBinding(QStringLiteral("127.0.0.1"), port)), LanBindError);
    // The test's own holders must go first, or the probes below would fail because of them.
    tcp.close();
    udp.close();
    // The TCP server bound before the UDP failure was closed again.
    EXPECT_TRUE(tcpBindable(port));
    EXPECT_TRUE(udpBindable(port));
  }
}

TEST(LanProxyAddress, CheckBindingRefusesValuesNoSocketTakes) {
  struct Row {
    const char* address;
    // Wider than a port on purpose: 65536 squeezed into 16 bits would become 0 and repeat the row
    // before it.
    int port;
    const char* parameter;
  };
  const Row rows[] = {{"127.0.0.1", 0, "port"},
                      {"127.0.0.1", 65536, "port"},
                      {"not an address", 7890, "address"},
                      {"", 7890, "address"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    try {
      test::await(LanProxyAddress::checkBinding(QString::fromLatin1(row.address), row.port));
      // Reached only if the check accepted the value; it records the failure and lets the
      // remaining rows run.
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      // The error must name the argument at fault, so a bad port is not blamed on the address.
      EXPECT_EQ(error.name(), QString::fromLatin1(row.parameter));
    }
  }
}
