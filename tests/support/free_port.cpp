#include "tests/support/free_port.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <random>

namespace zelk::test {

namespace {

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
int ephemeralStart() {
  QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
  if (range.open(QIODevice::ReadOnly)) {
    bool ok = false;
    const int first =
        QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt(&ok);
    if (ok && first > 0) return first;
  }
  return 32768;
}

bool bindable(quint16 port) {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, port);
}

}  // namespace

quint16 freePort() {
  static std::mt19937 random{std::random_device{}()};
  const int end = ephemeralStart();
  const int begin = std::max(1024, end - 12000);
  if (end - begin >= 1000) {
    std::uniform_int_distribution<int> pick(begin, end - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto port = static_cast<quint16>(pick(random));
      if (bindable(port)) return port;
    }
  }
  // No room below the range, or all of it taken: let the kernel choose.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace zelk::test
