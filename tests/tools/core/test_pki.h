#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace zelk::test {

// A throw-away CA and one server certificate for `host`, made at test time.
struct TestPki {
  QByteArray caPem;
  QSslCertificate serverCert;
  QSslKey serverKey;
};

TestPki makeTestPki(const QString& host);

}  // namespace zelk::test
