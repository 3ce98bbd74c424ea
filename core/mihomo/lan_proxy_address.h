#pragma once

#include <stdexcept>
#include <vector>

#include <QAbstractSocket>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace zelk {

// The system's refusal to bind a socket, passed on as the system worded it.
class LanBindError : public std::runtime_error {
 public:
  LanBindError(QAbstractSocket::SocketError error, const QString& message)
      : std::runtime_error(message.toStdString()), m_error(error), m_message(message) {}
  QAbstractSocket::SocketError error() const { return m_error; }
  const QString& message() const { return m_message; }

 private:
  QAbstractSocket::SocketError m_error;
  QString m_message;
};

// One network interface as listed by the system, for the address choice.
struct NetworkInterfaceAddresses {
  QString name;
  QStringList addresses;  // without loopback and link-local addresses
};

// A LAN address of this PC on which the core may offer its mixed proxy, with
// the name of the interface that holds it.
struct LanProxyAddress {
  QString address;
  QString interfaceName;

  // The addresses that may be offered, sorted by address text.
  static QCoro::Task<std::vector<LanProxyAddress>> load();
  // The choice made from a listing: tunnel, TAP, loopback and our own TUN
  // adapters are skipped, only LAN IPv4 addresses are kept, each address once
  // (with the first interface that holds it), sorted by address text.
  static std::vector<LanProxyAddress> select(const std::vector<NetworkInterfaceAddresses>& interfaces);

  // Completes when a TCP server and a UDP socket could both be bound at
  // address:port (both closed again); fails with LanBindError otherwise, and
  // with ArgumentError named `address` or `port` for values no socket takes.
  static QCoro::Task<> checkBinding(QString address, int port);

  // This machine's global addresses (a public IPv4, the global IPv6 ones) on
  // every interface, scope ids dropped: what the LAN listener's clients are
  // refused beside the private ranges.
  static QStringList ownGlobalAddresses();

  bool operator==(const LanProxyAddress&) const = default;
};

}  // namespace zelk
