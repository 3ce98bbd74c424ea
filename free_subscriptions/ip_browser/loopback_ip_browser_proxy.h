#pragma once

#include <memory>
#include <set>

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include "core/base/clock.h"
#include "free_subscriptions/ip_browser/node_ip_browser.h"

class QTcpServer;
class QTcpSocket;

namespace zelk {

// The hidden browser's only way out: an HTTP proxy on 127.0.0.1 that accepts
// CONNECT to port 443 of an allow-listed host and carries each tunnel through
// the node's authenticated proxy listener on 127.0.0.1:<upstream port>.
// Everything else is answered 403 or closed. It remembers every host a tunnel
// was really established to, so a verdict can be tied to the node.
class TcpLoopbackIPBrowserProxy final : public QObject, public LoopbackIPBrowserProxy {
 public:
  static constexpr qsizetype kHeadLimit = 8192;
  // What a browser may send after its head while the upstream connects; a
  // browser waits for the tunnel's answer, so more closes the connection.
  static constexpr qsizetype kWaitingBytesLimit = 64 * 1024;
  static constexpr Millis kUpstreamConnectLimit{3000};

  // Listens on a port the system picks; throws std::runtime_error when it
  // cannot. `allowedHosts` are lower-case host names.
  static std::unique_ptr<TcpLoopbackIPBrowserProxy> start(const QString& password, quint16 upstreamPort,
                                                          QStringList allowedHosts, Clock& clock);
  ~TcpLoopbackIPBrowserProxy() override;

  NodeIPBrowserProxy browserProxy() const override;
  QCoro::Task<> close() override;

  quint16 port() const;
  bool wasRequested(const QString& host) const;
  // What the open tunnels hold for upstreams still connecting: the bytes the
  // waiting limit counts.
  qsizetype waitingBytes() const;

 private:
  class Tunnel;
  TcpLoopbackIPBrowserProxy(QByteArray credentials, quint16 upstreamPort, QStringList allowedHosts,
                            Clock& clock);
  void accept();

  QByteArray m_credentials;
  quint16 m_upstreamPort;
  QStringList m_allowedHosts;
  Clock& m_clock;
  QTcpServer* m_server;
  quint16 m_port = 0;
  // Shared with browserProxy()'s `wasRequested`, which may outlive the proxy.
  std::shared_ptr<std::set<QString>> m_connected = std::make_shared<std::set<QString>>();
};

}  // namespace zelk
