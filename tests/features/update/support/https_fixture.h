#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QUrl>

#include "tests/tools/core/test_pki.h"

namespace zelk::test {

// An HTTPS origin on 127.0.0.1 named "localhost", its certificate from a CA
// made for this test. It records each request's target and headers and
// answers as its mode says.
class HttpsFixture : public QTcpServer {
 public:
  enum class Mode {
    serve,          // 200 with Content-Length
    noLength,       // 200, body until the connection closes
    drip,           // 200 with a length; one piece per sendPiece()
    stall,          // headers, then nothing
    notFound,       // 404
    redirectToHttp  // 302 to a plain-http address
  };
  struct Seen {
    QByteArray target;
    QMap<QByteArray, QByteArray> headers;
  };

  explicit HttpsFixture(const TestPki& pki) : m_pki(pki) { listen(QHostAddress::LocalHost, 0); }

  // Trusts `pki`'s CA in this test process only.
  static void trust(const TestPki& pki) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromData(pki.caPem));
    QSslConfiguration::setDefaultConfiguration(config);
  }

  QString url(const QString& path = QStringLiteral("/pkg.tar.gz")) const {
    return QStringLiteral("https://localhost:%1%2").arg(serverPort()).arg(path);
  }

  Mode mode = Mode::serve;
  QByteArray body;
  QList<Seen> seen;
  // When set and it gives a reply (head and body) for a request, that reply
  // is sent instead of the mode's.
  std::function<std::optional<QByteArray>(const Seen&)> route;

  // In drip mode: sends the next `bytes` of the body.
  void sendPiece(qsizetype bytes) {
    if (!m_dripSocket) return;
    m_dripSocket->write(body.mid(m_dripSent, bytes));
    m_dripSent += bytes;
  }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(fd);
    socket->setLocalCertificate(m_pki.serverCert);
    socket->setPrivateKey(m_pki.serverKey);
    socket->startServerEncryption();
    auto head = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, head] {
      *head += socket->readAll();
      const qsizetype end = head->indexOf("\r\n\r\n");
      if (end < 0) return;
      Seen s;
      const QList<QByteArray> lines = head->left(end).split('\n');
      s.target = lines.value(0).split(' ').value(1);
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
          s.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
      }
      head->clear();
      seen.append(s);
      answer(socket);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  }

 private:
  // The body a megabyte at a time as the socket takes it: one write of a
  // large body makes the TLS layer shift its whole remainder again for
  // every record it sends, which would make this origin the bottleneck.
  void sendInPieces(QSslSocket* socket) {
    static constexpr qsizetype kPiece = qsizetype(1) << 20;
    auto sent = std::make_shared<qsizetype>(0);
    auto more = [this, socket, sent] {
      if (*sent > body.size()) return;  // done already
      while (*sent < body.size() && socket->bytesToWrite() < kPiece) {
        const qsizetype piece = std::min(kPiece, body.size() - *sent);
        socket->write(body.constData() + *sent, piece);
        *sent += piece;
      }
      if (*sent == body.size()) {
        *sent = body.size() + 1;
        socket->disconnectFromHost();
      }
    };
    connect(socket, &QSslSocket::bytesWritten, socket, more);
    more();
  }

  void answer(QSslSocket* socket) {
    if (route) {
      if (const std::optional<QByteArray> reply = route(seen.last())) {
        socket->write(*reply);
        socket->disconnectFromHost();
        return;
      }
    }
    const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    switch (mode) {
      case Mode::serve:
        socket->write("HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n");
        sendInPieces(socket);
        break;
      case Mode::noLength:
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        break;
      case Mode::drip:
        socket->write("HTTP/1.1 200 OK\r\n" + length + "\r\n");
        m_dripSocket = socket;
        break;
      case Mode::stall:
        socket->write("HTTP/1.1 200 OK\r\n" + length + "\r\n");
        break;
      case Mode::notFound:
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        break;
      case Mode::redirectToHttp:
        socket->write("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + QByteArray::number(serverPort()) +
                      "/pkg.tar.gz\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        break;
    }
  }

  const TestPki& m_pki;
  QPointer<QSslSocket> m_dripSocket;
  qsizetype m_dripSent = 0;
};

}  // namespace zelk::test
