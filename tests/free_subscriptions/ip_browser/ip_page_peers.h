#pragma once

// The tests' own web for the exit-IP browser: an HTTPS page server for a page
// host, the CA trust the browser honours, and the browser's environment.
#include <memory>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslSocket>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "tests/tools/core/test_pki.h"

namespace zelk::test {

// Chromium's sandbox refuses to run as root; only then is it switched off,
// and only for the browser program.
inline QProcessEnvironment browserEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (::geteuid() == 0)
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  return environment;
}

inline QByteArray httpPage(const QByteArray& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Reads one request head from each connection and answers it with `answer`.
template <typename Answer>
void serveHeads(QTcpSocket* socket, Answer answer) {
  auto head = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, answer] {
    head->append(socket->readAll());
    if (!head->contains("\r\n\r\n")) return;
    socket->write(answer(head->left(head->indexOf("\r\n"))));
    socket->disconnectFromHost();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

// The page host's HTTPS server with a certificate of the test CA; it counts
// the requests it answered and the handshakes that failed.
class TlsPageServer : public QTcpServer {
 public:
  QByteArray page;
  int requests = 0;
  int refusedHandshakes = 0;
  explicit TlsPageServer(const TestPki& pki) : m_pki(pki) { listen(QHostAddress::LocalHost, 0); }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(fd);
    socket->setLocalCertificate(m_pki.serverCert);
    socket->setPrivateKey(m_pki.serverKey);
    auto encrypted = std::make_shared<bool>(false);
    connect(socket, &QSslSocket::encrypted, socket, [encrypted] { *encrypted = true; });
    connect(socket, &QSslSocket::disconnected, this, [this, encrypted] {
      if (!*encrypted) ++refusedHandshakes;
    });
    serveHeads(socket, [this](const QByteArray& line) {
      ++requests;
      return line == "GET / HTTP/1.1" ? httpPage(page) : httpPage({});
    });
    socket->startServerEncryption();
  }

 private:
  const TestPki& m_pki;
};

// Trusts the test CA the way the system's browsers do: in the NSS database
// of the (test's own) home folder. The browser has no other way to trust it.
inline void trustInHome(const QByteArray& caPem) {
  const QString database = QDir::homePath() + QStringLiteral("/.pki/nssdb");
  ASSERT_TRUE(QDir().mkpath(database));
  const QString caFile = database + QStringLiteral("/test-ca.pem");
  QFile file(caFile);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(caPem);
  file.close();
  const QString target = QStringLiteral("sql:") + database;
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("-N"), QStringLiteral("-d"), target, QStringLiteral("--empty-password")},
        QStringList{QStringLiteral("-A"), QStringLiteral("-d"), target, QStringLiteral("-n"),
                    QStringLiteral("zelk-test-ca"), QStringLiteral("-t"), QStringLiteral("C,,"),
                    QStringLiteral("-i"), caFile}}) {
    QProcess certutil;
    certutil.start(QStringLiteral("certutil"), arguments);
    ASSERT_TRUE(certutil.waitForFinished(30000));
    ASSERT_EQ(certutil.exitCode(), 0) << certutil.readAllStandardError().toStdString();
  }
}

// A ping0 page whose verdict is an IDC address with risk 37.
inline const QByteArray kPing0TestPage =
    R"(<html><head><link rel="canonical" href="https://ping0.test/ip/8.8.4.4"></head>
<body><h1>8.8.4.4</h1>
<div class="line-iptype"><span class="label">IDC机房IP</span></div>
<div class="line-risk"><div class="riskcurrent"><span class="value">37%</span></div></div>
</body></html>)";

}  // namespace zelk::test
