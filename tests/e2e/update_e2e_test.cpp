// The update check of the real program against a maker's API origin run by
// the test on 127.0.0.1, and the update dialog it shows.
#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "tests/e2e/box_seed.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// The maker's API on plain http (accepted for a loopback origin). It records
// each update check and holds every answer until `answering` is set. Other
// calls to the maker (the device report, sent at a random moment of the
// program's first minute) are refused and not counted: they would make the
// count of checks depend on chance.
class ApiOrigin : public QTcpServer {
 public:
  struct Request {
    QByteArray target;
    QByteArray head;
  };
  ApiOrigin() { listen(QHostAddress::LocalHost, 0); }

  bool answering = false;
  QList<Request> requests;

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
      m_heads[socket] += socket->readAll();
      const qsizetype end = m_heads[socket].indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray head = m_heads[socket].left(end);
      const QByteArray target = head.split(' ').value(1);
      if (QUrl(QString::fromLatin1(target)).path() != QLatin1String("/api/client/check-update")) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
      }
      requests.append({target, head});
      m_waiting.append(socket);
      answerWaiting();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

 public:
  void answerWaiting() {
    if (!answering) return;
    const QByteArray body =
        R"({"code":0,"message":"ok","data":{"has_update":true,"latest_version":"9.9.9","force_update":false,)"
        R"("download_url":"https://127.0.0.1:9/Zelk-9.9.9.tar.gz","size_bytes":1048576,)"
        R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
        R"("release_notes":"- Faster start\n- Fixed the tray","released_at":"2026-12-10T08:00:00Z"}})";
    for (QTcpSocket* socket : std::exchange(m_waiting, {})) {
      if (!socket) continue;
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      socket->disconnectFromHost();
    }
  }

 private:
  QMap<QTcpSocket*, QByteArray> m_heads;
  QList<QPointer<QTcpSocket>> m_waiting;
};

TEST(UpdateCheck, FoundReleaseIsOfferedAfterStartAndAgainFromTheSettingsCheck) {
  ApiOrigin origin;
  ASSERT_TRUE(origin.isListening());
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("settings"),
              {{"maker_api_origin", BoxValue(QStringLiteral("http://127.0.0.1:%1").arg(origin.serverPort()))},
               // The first-use offer was answered in an earlier run.
               {"free_onboarding_v1", BoxValue(QStringLiteral("complete"))}}));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));

  // The automatic check after the first frame asks the maker once.
  ASSERT_TRUE(pollUntil([&] { return !origin.requests.isEmpty(); })) << zelk.log().toStdString();
  const ApiOrigin::Request asked = origin.requests.first();
  const QUrl target(QString::fromLatin1(asked.target));
  EXPECT_EQ(target.path(), QStringLiteral("/api/client/check-update"));
  const QUrlQuery query(target);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("linux"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("format")), QStringLiteral("tar.gz"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("channel")), QStringLiteral("stable"));
  EXPECT_TRUE(asked.head.toLower().contains("cache-control: no-cache")) << asked.head.toStdString();
  EXPECT_FALSE(asked.head.toLower().contains("authorization")) << asked.head.toStdString();
  origin.answering = true;
  origin.answerWaiting();

  ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("发现新版本")})) << ui.dump().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QString::fromUtf8("立即升级"), .role = kButton}));
  EXPECT_TRUE(ui.find({.name = QString::fromUtf8("Fixed the tray")}));
  const auto later = ui.waitFor({.name = QString::fromUtf8("稍后"), .role = kButton});
  ASSERT_TRUE(later) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*later));
  ASSERT_TRUE(ui.waitGone({.name = QString::fromUtf8("发现新版本")})) << ui.dump().toStdString();
  EXPECT_EQ(origin.requests.size(), 1);

  // The manual check in the settings always asks and always shows the dialog.
  const auto settings = ui.waitFor({.name = QStringLiteral("Settings"), .role = kButton});
  ASSERT_TRUE(settings) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*settings));
  const auto check = ui.waitFor({.name = QStringLiteral("Check for updates"), .role = kButton});
  ASSERT_TRUE(check) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*check));
  ASSERT_TRUE(pollUntil([&] { return origin.requests.size() >= 2; })) << zelk.log().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("发现新版本")})) << ui.dump().toStdString();
  const auto laterAgain = ui.waitFor({.name = QString::fromUtf8("稍后"), .role = kButton});
  ASSERT_TRUE(laterAgain);
  ASSERT_TRUE(ui.activate(*laterAgain));
  ASSERT_TRUE(ui.waitGone({.name = QString::fromUtf8("发现新版本")})) << ui.dump().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
