#pragma once

#include <QMap>
#include <QSslSocket>
#include <QTcpServer>

#include <memory>

#include "tests/tools/core/test_pki.h"

namespace zelk::test {

// DNS over HTTPS with a certificate of the test's own authority, on the
// address it is told to listen on; knows a few IPv4 names (others get "no
// such name") and counts the questions.
class TestDohServer : public QTcpServer {
 public:
  explicit TestDohServer(const TestPki& pki) : m_pki(pki) {}
  QMap<QByteArray, QByteArray> names;  // name -> 4 address bytes
  int questions = 0;

 protected:
  void incomingConnection(qintptr fd) override {
    auto* tls = new QSslSocket(this);
    tls->setSocketDescriptor(fd);
    tls->setLocalCertificate(m_pki.serverCert);
    tls->setPrivateKey(m_pki.serverKey);
    auto received = std::make_shared<QByteArray>();
    connect(tls, &QSslSocket::readyRead, tls, [this, tls, received] {
      *received += tls->readAll();
      const qsizetype end = received->indexOf("\r\n\r\n");
      const qsizetype lengthAt = received->toLower().indexOf("content-length:");
      if (end < 0 || lengthAt < 0) return;
      const int length =
          received->mid(lengthAt + 15, received->indexOf('\r', lengthAt) - lengthAt - 15).trimmed().toInt();
      if (received->size() < end + 4 + length) return;
      const QByteArray reply = answer(received->mid(end + 4, length));
      tls->write("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                 QByteArray::number(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
      tls->disconnectFromHost();
    });
    connect(tls, &QSslSocket::disconnected, tls, &QObject::deleteLater);
    tls->startServerEncryption();
  }

 private:
  QByteArray answer(const QByteArray& query) {
    ++questions;
    QByteArray name;
    qsizetype at = 12;
    while (at < query.size() && query[at] != 0) {
      const int length = uint8_t(query[at]);
      if (!name.isEmpty()) name += '.';
      name += query.mid(at + 1, length);
      at += 1 + length;
    }
    const int type = at + 2 < query.size() ? uint8_t(query[at + 2]) : 0;
    QByteArray reply = query.left(at + 5);
    reply[2] = char(0x81);
    const auto found = names.constFind(name.toLower());
    const bool known = found != names.constEnd() && type == 1;
    reply[3] = char(known ? 0x80 : 0x83);
    reply[7] = char(known ? 1 : 0);
    if (known) reply += QByteArray("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12) + *found;
    return reply;
  }
  const TestPki& m_pki;
};

}  // namespace zelk::test
