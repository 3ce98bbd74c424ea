#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace zelk::test {

// A forward HTTP proxy on 127.0.0.1 standing in for one of the core's
// listeners: absolute-form requests are passed on with the header
// "x-listener: <name>" added, so that an origin can answer per listener;
// CONNECT opens a tunnel. It records every target it was asked for.
class ForwardProxy : public QTcpServer {
 public:
  explicit ForwardProxy(QByteArray name) : m_name(std::move(name)) { listen(QHostAddress::LocalHost, 0); }
  quint16 port() const { return serverPort(); }
  const QList<QString>& targets() const { return m_targets; }  // "host:port"
  // Names only this proxy knows, like a core that resolves them itself.
  void mapHost(const QString& name, const QString& address) { m_hosts.insert(name, address); }
  int openTunnels() const { return m_open; }
  // From now on only a client that signs in as "user:password" (Basic) is
  // served; any other gets 407 with a challenge, as the core's listeners do.
  void requireCredentials(const QByteArray& userAndPassword) {
    m_credentials = "Basic " + userAndPassword.toBase64();
  }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* client = new QTcpSocket(this);
    client->setSocketDescriptor(fd);
    auto head = std::make_shared<QByteArray>();
    auto upstream = std::make_shared<QPointer<QTcpSocket>>();
    // What the client sends before the upstream connection stands waits here.
    auto pending = std::make_shared<QByteArray>();
    auto open = std::make_shared<bool>(false);
    connect(client, &QTcpSocket::readyRead, client, [this, client, head, upstream, pending, open] {
      if (*upstream) {
        if (*open) {
          (*upstream)->write(client->readAll());
        } else {
          *pending += client->readAll();
        }
        return;
      }
      *head += client->readAll();
      const qsizetype end = head->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray rest = head->mid(end + 4);
      QList<QByteArray> lines = head->left(end).split('\n');
      for (QByteArray& line : lines) line = line.trimmed();
      const QList<QByteArray> first = lines.value(0).split(' ');
      const QByteArray method = first.value(0);
      const QByteArray target = first.value(1);
      if (!m_credentials.isEmpty() && !signedIn(lines)) {
        client->write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
      }
      QString host;
      quint16 targetPort = 0;
      QByteArray forwarded;
      if (method == "CONNECT") {
        host = QString::fromLatin1(target.left(target.lastIndexOf(':')));
        targetPort = target.mid(target.lastIndexOf(':') + 1).toUShort();
      } else {
        const QUrl url(QString::fromLatin1(target));
        host = url.host();
        targetPort = static_cast<quint16>(url.port(80));
        forwarded = method + ' ' + url.path(QUrl::FullyEncoded).toLatin1() +
                    (url.hasQuery() ? '?' + url.query(QUrl::FullyEncoded).toLatin1() : QByteArray()) +
                    " HTTP/1.1\r\n";
        for (qsizetype i = 1; i < lines.size(); ++i) {
          if (lines[i].toLower().startsWith("proxy-") || lines[i].toLower().startsWith("connection"))
            continue;
          forwarded += lines[i] + "\r\n";
        }
        forwarded += "x-listener: " + m_name + "\r\nConnection: close\r\n\r\n" + rest;
      }
      m_targets.append(host + QLatin1Char(':') + QString::number(targetPort));
      auto* out = new QTcpSocket(client);
      *upstream = out;
      ++m_open;
      connect(out, &QTcpSocket::connected, client, [client, out, forwarded, method, rest, pending, open] {
        if (method == "CONNECT") {
          client->write("HTTP/1.1 200 Connection established\r\n\r\n");
          out->write(rest);
        } else {
          out->write(forwarded);
        }
        out->write(*pending);
        pending->clear();
        *open = true;
      });
      connect(out, &QTcpSocket::readyRead, client, [client, out] { client->write(out->readAll()); });
      connect(out, &QTcpSocket::disconnected, client, [this, client] {
        --m_open;
        client->disconnectFromHost();
      });
      connect(out, &QTcpSocket::errorOccurred, client, [client, out](QAbstractSocket::SocketError) {
        if (out->state() != QAbstractSocket::ConnectedState) {
          client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          client->disconnectFromHost();
        }
      });
      out->connectToHost(m_hosts.value(host, host), targetPort);
    });
    connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
      if (*upstream) (*upstream)->abort();
      client->deleteLater();
    });
  }

 private:
  bool signedIn(const QList<QByteArray>& lines) const {
    for (const QByteArray& line : lines) {
      const qsizetype colon = line.indexOf(':');
      if (colon > 0 && line.left(colon).trimmed().toLower() == "proxy-authorization" &&
          line.mid(colon + 1).trimmed() == m_credentials)
        return true;
    }
    return false;
  }

  QByteArray m_name;
  QByteArray m_credentials;
  QList<QString> m_targets;
  QMap<QString, QString> m_hosts;
  int m_open = 0;
};

}  // namespace zelk::test
