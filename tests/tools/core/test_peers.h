#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/tools/core/test_pki.h"

namespace zelk::test {

// The host name only the tests' upstream proxies resolve (to 127.0.0.1); the
// core's own rules send 127.0.0.0/8 DIRECT, so a name is what proves a hop.
inline constexpr char kProbeHost[] = "probe.test";

// A small HTTP/1.1 origin: "/204" (and every HEAD) answers 204, "/bytes/<n>"
// answers n bytes, anything else "hello". One request per connection.
// With a PKI it speaks TLS with the PKI's server certificate.
class HttpTestServer : public QTcpServer {
 public:
  explicit HttpTestServer(const TestPki* pki = nullptr);
  quint16 listenPort() const { return serverPort(); }
  int requests() const { return m_requests; }

 protected:
  void incomingConnection(qintptr fd) override;

 private:
  void serve(QTcpSocket* socket);
  const TestPki* m_pki;
  int m_requests = 0;
};

// Accepts connections and never says a word: a time-out on demand.
class SilentServer : public QTcpServer {
 public:
  SilentServer();
  int connections() const { return m_held.size(); }

 private:
  QList<QPointer<QTcpSocket>> m_held;
};

// An upstream proxy of the tests' own: SOCKS5 (RFC 1928/1929) or HTTP CONNECT,
// with optional credentials. It resolves kProbeHost and address literals only.
class UpstreamProxy : public QTcpServer {
 public:
  enum class Kind { Socks5, HttpConnect };
  UpstreamProxy(Kind kind, QString user = {}, QString password = {});
  quint16 listenPort() const { return serverPort(); }
  // Sends what asks for `host`:`port` to `localPort` on 127.0.0.1 instead
  // (a well-known probe address answered by a local server).
  void redirect(const QString& host, quint16 port, quint16 localPort) {
    m_redirects.insert(host + QLatin1Char(':') + QString::number(port), localPort);
  }
  const QStringList& requestedTargets() const { return m_targets; }  // "host:port"
  int authFailures() const { return m_authFailures; }

 private:
  void handle(QTcpSocket* client);
  void tunnel(QTcpSocket* client, const QString& host, quint16 port, const std::function<void(bool)>& reply);

  Kind m_kind;
  QString m_user;
  QString m_password;
  QStringList m_targets;
  QHash<QString, quint16> m_redirects;
  int m_authFailures = 0;
};

}  // namespace zelk::test
