#include "host/posix/linux_sharing_system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>
#include <map>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace zelk::host::posix {

namespace {

constexpr unsigned kRouteFlagUp = 0x1;
constexpr unsigned kRouteReject = 0x200;
constexpr int kEtherType = 1;  // ARPHRD_ETHER: wired and wireless Ethernet alike

struct DefaultRoute {
  std::string device;
  bool ipv6 = false;
  quint64 metric = 0;
  std::string nextHop;
};

std::string ipv4Text(quint32 raw) {
  in_addr address{};
  address.s_addr = raw;
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

std::string ipv6Text(const QByteArray& hex) {
  const QByteArray bytes = QByteArray::fromHex(hex);
  if (bytes.size() != 16) return {};
  in6_addr address{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(address.s6_addr));
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr ? text : "";
}

// Default routes in table order: the IPv4 table, then the IPv6 table.
std::vector<DefaultRoute> defaultRoutes(const QByteArray& ipv4Routes, const QByteArray& ipv6Routes) {
  std::vector<DefaultRoute> routes;
  const QList<QByteArray> v4 = ipv4Routes.split('\n');
  for (qsizetype i = 1; i < v4.size(); ++i) {
    const QList<QByteArray> f = v4[i].simplified().split(' ');
    if (f.size() < 8) continue;
    bool ok[5] = {};
    const quint32 destination = f[1].toUInt(&ok[0], 16);
    const quint32 gateway = f[2].toUInt(&ok[1], 16);
    const unsigned flags = f[3].toUInt(&ok[2], 16);
    const quint64 metric = f[6].toULongLong(&ok[3], 10);
    const quint32 mask = f[7].toUInt(&ok[4], 16);
    if (!(ok[0] && ok[1] && ok[2] && ok[3] && ok[4]) || destination != 0 || mask != 0 || !(flags & kRouteFlagUp))
      continue;
    routes.push_back({f[0].toStdString(), false, metric, ipv4Text(gateway)});
  }
  for (const QByteArray& line : ipv6Routes.split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 10) continue;
    bool ok[2] = {};
    const quint64 metric = f[5].toULongLong(&ok[0], 16);
    const unsigned flags = f[8].toUInt(&ok[1], 16);
    if (!ok[0] || !ok[1] || f[0] != QByteArray(32, '0') || f[1] != "00") continue;
    if (!(flags & kRouteFlagUp) || (flags & kRouteReject)) continue;
    routes.push_back({f[9].toStdString(), true, metric, ipv6Text(f[4])});
  }
  return routes;
}

QByteArray readSysFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(4096).trimmed();
}

}  // namespace

engine::ChannelMap choosePhysicalNetwork(const std::vector<NetworkAdapter>& adapters,
                                         const QByteArray& ipv4Routes, const QByteArray& ipv6Routes) {
  const std::vector<DefaultRoute> routes = defaultRoutes(ipv4Routes, ipv6Routes);
  quint64 best = std::numeric_limits<quint64>::max();
  engine::ChannelMap result;
  for (const NetworkAdapter& adapter : adapters) {
    if (!adapter.physical || !adapter.up) continue;
    std::string signature = adapter.name;
    bool ipv4 = false;
    bool ipv6 = false;
    quint64 metric = std::numeric_limits<quint64>::max();
    for (const DefaultRoute& route : routes) {
      if (route.device != adapter.name) continue;
      (route.ipv6 ? ipv6 : ipv4) = true;
      metric = std::min(metric, route.metric);
      signature += "|" + route.nextHop;
    }
    if ((ipv4 || ipv6) && metric < best) {
      for (const std::string& address : adapter.addresses) signature += "|" + address;
      result = engine::ChannelMap{
          {"name", adapter.name}, {"signature", signature}, {"ipv4", ipv4}, {"ipv6", ipv6}};
      best = metric;
    }
  }
  return result;
}

engine::ChannelMap LinuxSharingSystem::physicalNetwork() {
  // Interfaces in index order, which is the order the system lists them in.
  std::map<int, NetworkAdapter> byIndex;
  const QStringList names =
      QDir(m_netClassFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
  for (const QString& name : names) {
    const QString folder = m_netClassFolder + QLatin1Char('/') + name;
    bool ok = false;
    const int index = readSysFile(folder + QStringLiteral("/ifindex")).toInt(&ok);
    if (!ok) continue;
    NetworkAdapter adapter;
    adapter.name = name.toStdString();
    // Virtual interfaces (TUN, bridges, veth, containers) have no device behind them.
    adapter.physical = QFileInfo::exists(folder + QStringLiteral("/device")) &&
                       readSysFile(folder + QStringLiteral("/type")).toInt() == kEtherType;
    adapter.up = readSysFile(folder + QStringLiteral("/operstate")) == "up";
    byIndex[index] = std::move(adapter);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6))
        continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw =
          a->ifa_addr->sa_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) == nullptr) continue;
      for (auto& [index, adapter] : byIndex) {
        if (adapter.name == a->ifa_name) adapter.addresses.emplace_back(text);
      }
    }
    freeifaddrs(list);
  }
  std::vector<NetworkAdapter> adapters;
  for (auto& [index, adapter] : byIndex) adapters.push_back(std::move(adapter));
  QFile v4(m_procNetFolder + QStringLiteral("/route"));
  QFile v6(m_procNetFolder + QStringLiteral("/ipv6_route"));
  const QByteArray ipv4 = v4.open(QIODevice::ReadOnly) ? v4.readAll() : QByteArray();
  const QByteArray ipv6 = v6.open(QIODevice::ReadOnly) ? v6.readAll() : QByteArray();
  return choosePhysicalNetwork(adapters, ipv4, ipv6);
}

}  // namespace zelk::host::posix
