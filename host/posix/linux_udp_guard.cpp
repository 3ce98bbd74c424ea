#include "host/posix/linux_udp_guard.h"

#include <arpa/inet.h>

#include <bit>
#include <limits>

#include <QFile>
#include <QList>

namespace zelk::host::posix {

namespace {

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kInterfaceUp = 0x1;

// A kernel interface name, and nothing that could step out of the folder.
bool isInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == '\0' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

QByteArray readSmallFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(4096).trimmed();
}

}  // namespace

bool routeLeavesThrough(const QByteArray& routeTable, const std::string& device, const char* probe) {
  in_addr address{};
  if (inet_pton(AF_INET, probe, &address) != 1) return false;
  // The table prints addresses as the hex of their in-memory 32-bit value,
  // so the raw value of the probe compares with them directly.
  const quint32 target = address.s_addr;
  int bestPrefix = -1;
  quint64 bestMetric = std::numeric_limits<quint64>::max();
  QByteArray bestDevice;
  const QList<QByteArray> lines = routeTable.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QList<QByteArray> fields = lines[i].simplified().split(' ');
    if (fields.size() < 8) continue;
    bool ok[4] = {};
    const quint32 destination = fields[1].toUInt(&ok[0], 16);
    const unsigned flags = fields[3].toUInt(&ok[1], 16);
    const quint64 metric = fields[6].toULongLong(&ok[2], 10);
    const quint32 mask = fields[7].toUInt(&ok[3], 16);
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || (flags & kRouteUp) == 0) continue;
    if ((target & mask) != destination) continue;
    const int prefix = std::popcount(mask);
    if (prefix > bestPrefix || (prefix == bestPrefix && metric < bestMetric)) {
      bestPrefix = prefix;
      bestMetric = metric;
      bestDevice = fields[0];
    }
  }
  return bestPrefix >= 0 && bestDevice == QByteArray::fromStdString(device);
}

std::optional<std::string> LinuxUdpGuard::enable(const std::string&, const std::string&, bool) {
  return std::string(kUdpGuardUnavailableMessage);
}

bool LinuxUdpGuard::isTunReady(const std::string& device) {
  if (!isInterfaceName(device)) return false;
  const QString folder = m_netClassFolder + QLatin1Char('/') + QString::fromStdString(device);
  const QByteArray operstate = readSmallFile(folder + QStringLiteral("/operstate"));
  if (operstate.isEmpty()) return false;
  // TUN devices report "unknown" while running; they count as up when the
  // interface is administratively up and has a carrier.
  bool up = operstate == "up";
  if (!up && operstate == "unknown") {
    bool ok = false;
    const unsigned flags = readSmallFile(folder + QStringLiteral("/flags")).toUInt(&ok, 16);
    up = ok && (flags & kInterfaceUp) != 0 && readSmallFile(folder + QStringLiteral("/carrier")) == "1";
  }
  if (!up) return false;
  QFile routes(m_routeTable);
  if (!routes.open(QIODevice::ReadOnly)) return false;
  const QByteArray table = routes.readAll();
  return routeLeavesThrough(table, device, "8.8.8.8") || routeLeavesThrough(table, device, "1.0.0.1");
}

std::uint32_t LinuxUdpGuard::setSharingHelper(const std::string& path) {
  // Kept for the guard to come; nothing is active that would need a rebuild.
  m_sharingHelperPath = path;
  return 0;
}

}  // namespace zelk::host::posix
