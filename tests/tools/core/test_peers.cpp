#include "tests/tools/core/test_peers.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QtEndian>
#include <memory>

namespace zelk::test {

namespace {

void pipe(QTcpSocket* from, QTcpSocket* to) {
  QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
  QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
}

}  // namespace

HttpTestServer::HttpTestServer(const TestPki* pki) : m_pki(pki) { listen(QHostAddress::LocalHost, 0); }

void HttpTestServer::incomingConnection(qintptr fd) {
  if (!m_pki) {
    auto* s = new QTcpSocket(this);
    s->setSocketDescriptor(fd);
    serve(s);
    return;
  }
  auto* s = new QSslSocket(this);
  s->setSocketDescriptor(fd);
  s->setLocalCertificate(m_pki->serverCert);
  s->setPrivateKey(m_pki->serverKey);
  serve(s);
  s->startServerEncryption();
}

void HttpTestServer::serve(QTcpSocket* socket) {
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    if (end < 0) return;
    ++m_requests;
    const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
    const QByteArray method = requestLine.value(0);
    const QByteArray path = requestLine.value(1);
    buffer->clear();
    if (method == "HEAD" || path == "/204") {
      socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else {
      QByteArray body = "hello";
      if (path.startsWith("/bytes/")) body = QByteArray(path.mid(7).toInt(), 'x');
      socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    }
    socket->disconnectFromHost();
  });
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

SilentServer::SilentServer() {
  listen(QHostAddress::LocalHost, 0);
  connect(this, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = nextPendingConnection()) m_held.append(s);
  });
}

UpstreamProxy::UpstreamProxy(Kind kind, QString user, QString password)
    : m_kind(kind), m_user(std::move(user)), m_password(std::move(password)) {
  listen(QHostAddress::LocalHost, 0);
  connect(this, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = nextPendingConnection()) handle(s);
  });
}

void UpstreamProxy::tunnel(QTcpSocket* client, const QString& host, quint16 port,
                           const std::function<void(bool)>& reply) {
  m_targets << host + QLatin1Char(':') + QString::number(port);
  QHostAddress address;
  if (const auto redirected = m_redirects.constFind(host + QLatin1Char(':') + QString::number(port));
      redirected != m_redirects.cend()) {
    address = QHostAddress::LocalHost;
    port = *redirected;
  } else if (host == QLatin1String(kProbeHost)) {
    address = QHostAddress::LocalHost;
  } else if (!address.setAddress(host)) {
    reply(false);
    return;
  }
  auto* target = new QTcpSocket(client);
  connect(target, &QTcpSocket::connected, client, [client, target, reply] {
    QObject::disconnect(client, &QTcpSocket::readyRead, nullptr, nullptr);
    reply(true);
    const QByteArray early = client->readAll();
    if (!early.isEmpty()) target->write(early);
    pipe(client, target);
    pipe(target, client);
  });
  connect(target, &QTcpSocket::errorOccurred, client, [reply, target](QAbstractSocket::SocketError) {
    if (target->state() != QAbstractSocket::ConnectedState) reply(false);
  });
  target->connectToHost(address, port);
}

void UpstreamProxy::handle(QTcpSocket* client) {
  connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
  auto buffer = std::make_shared<QByteArray>();
  auto state = std::make_shared<int>(0);
  const bool needAuth = !m_user.isEmpty();
  connect(client, &QTcpSocket::readyRead, client, [this, client, buffer, state, needAuth] {
    // Once the tunnel is being opened, bytes wait in the socket for the relay.
    if (*state == 3 || (m_kind == Kind::HttpConnect && *state == 1)) return;
    buffer->append(client->readAll());
    if (m_kind == Kind::HttpConnect) {
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray head = buffer->left(end);
      const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
      const QByteArray expected =
          "Proxy-Authorization: Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
      if (needAuth && !head.contains(expected)) {
        ++m_authFailures;
        client->write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        client->disconnectFromHost();
        return;
      }
      const QByteArray authority = line.value(1);
      const qsizetype colon = authority.lastIndexOf(':');
      *state = 1;
      buffer->clear();
      tunnel(client, QString::fromUtf8(authority.left(colon)), authority.mid(colon + 1).toUShort(),
             [client](bool ok) {
               client->write(ok ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
               if (!ok) client->disconnectFromHost();
             });
      return;
    }
    // SOCKS5
    while (true) {
      const auto byte = [&](int i) { return static_cast<uint8_t>(buffer->at(i)); };
      if (*state == 0) {
        if (buffer->size() < 2 || buffer->size() < 2 + byte(1)) return;
        const QByteArray methods = buffer->mid(2, byte(1));
        buffer->remove(0, 2 + byte(1));
        const char want = needAuth ? 0x02 : 0x00;
        if (!methods.contains(want)) {
          client->write(QByteArray("\x05\xff", 2));
          client->disconnectFromHost();
          return;
        }
        client->write(QByteArray("\x05", 1) + want);
        *state = needAuth ? 1 : 2;
      } else if (*state == 1) {
        if (buffer->size() < 2) return;
        const int ulen = byte(1);
        if (buffer->size() < 3 + ulen || buffer->size() < 3 + ulen + byte(2 + ulen)) return;
        const int plen = byte(2 + ulen);
        const QString user = QString::fromUtf8(buffer->mid(2, ulen));
        const QString pass = QString::fromUtf8(buffer->mid(3 + ulen, plen));
        buffer->remove(0, 3 + ulen + plen);
        if (user != m_user || pass != m_password) {
          ++m_authFailures;
          client->write(QByteArray("\x01\x01", 2));
          client->disconnectFromHost();
          return;
        }
        client->write(QByteArray("\x01\x00", 2));
        *state = 2;
      } else if (*state == 2) {
        if (buffer->size() < 5) return;
        QString host;
        int need = 0;
        if (byte(3) == 1) {
          need = 10;
          if (buffer->size() < need) return;
          host = QHostAddress(qFromBigEndian<quint32>(buffer->constData() + 4)).toString();
        } else if (byte(3) == 3) {
          need = 7 + byte(4);
          if (buffer->size() < need) return;
          host = QString::fromUtf8(buffer->mid(5, byte(4)));
        } else {
          client->disconnectFromHost();
          return;
        }
        const quint16 port = qFromBigEndian<quint16>(buffer->constData() + need - 2);
        buffer->remove(0, need);
        *state = 3;
        tunnel(client, host, port, [client](bool ok) {
          client->write(QByteArray(
              ok ? "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00" : "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00",
              10));
          if (!ok) client->disconnectFromHost();
        });
        return;
      } else {
        return;
      }
    }
  });
}

}  // namespace zelk::test
