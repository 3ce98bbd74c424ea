#include "core/mihomo/lan_proxy_address.h"

#include <algorithm>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QUdpSocket>

#include "core/mihomo/argument_error.h"
#include "core/mihomo/proxy_listener_settings.h"

namespace zelk {

namespace {

// Loopback, tunnel and TAP adapters, WinTun and our own TUN adapter.
bool isSkippedInterface(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^(lo\\d*$|utun|tun|tap|wintun|zelk)"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern.match(name).hasMatch();
}

std::vector<NetworkInterfaceAddresses> systemInterfaces() {
  std::vector<NetworkInterfaceAddresses> result;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    NetworkInterfaceAddresses entry;
    // The friendly name is what users and the TUN adapter are known by on
    // Windows (on Linux both names are the same); an adapter is skipped when
    // either of its names says it is a tunnel.
    entry.name = isSkippedInterface(iface.name()) ? iface.name() : iface.humanReadableName();
    for (const QNetworkAddressEntry& address : iface.addressEntries()) {
      const QHostAddress ip = address.ip();
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      entry.addresses.append(ip.toString());
    }
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace

QStringList LanProxyAddress::ownGlobalAddresses() {
  QStringList result;
  for (QHostAddress ip : QNetworkInterface::allAddresses()) {
    if (!ip.isGlobal()) continue;
    ip.setScopeId({});
    const QString text = ip.toString();
    if (!result.contains(text)) result.append(text);
  }
  return result;
}

std::vector<LanProxyAddress> LanProxyAddress::select(
    const std::vector<NetworkInterfaceAddresses>& interfaces) {
  std::vector<LanProxyAddress> result;
  QSet<QString> seen;
  for (const NetworkInterfaceAddresses& iface : interfaces) {
    if (isSkippedInterface(iface.name)) continue;
    for (const QString& address : iface.addresses) {
      if (!ProxyListenerSettings::isLanAddress(address) || seen.contains(address)) continue;
      seen.insert(address);
      result.push_back({address, iface.name});
    }
  }
  // Plain text order, as the list has always been shown (10.0.0.10 before 10.0.0.9).
  std::stable_sort(result.begin(), result.end(),
                   [](const LanProxyAddress& a, const LanProxyAddress& b) { return a.address < b.address; });
  return result;
}

QCoro::Task<std::vector<LanProxyAddress>> LanProxyAddress::load() { co_return select(systemInterfaces()); }

QCoro::Task<> LanProxyAddress::checkBinding(QString address, int port) {
  if (port < 1 || port > 65535) {
    throw ArgumentError(QStringLiteral("port"), QString::number(port),
                        QStringLiteral("must be between 1 and 65535"));
  }
  // A text that is no address would make Qt bind every interface instead.
  const QHostAddress host(address);
  if (host.isNull())
    throw ArgumentError(QStringLiteral("address"), address, QStringLiteral("not an IP address"));

  QTcpServer server;
  if (!server.listen(host, static_cast<quint16>(port)))
    throw LanBindError(server.serverError(), server.errorString());
  QUdpSocket udp;
  if (!udp.bind(host, static_cast<quint16>(port), QAbstractSocket::DontShareAddress)) {
    const LanBindError error(udp.error(), udp.errorString());
    server.close();
    throw error;
  }
  udp.close();
  server.close();
  co_return;
}

}  // namespace zelk
