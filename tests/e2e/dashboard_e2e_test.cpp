// The dashboard of the real program on a real X server: its hero connects
// through our own core program to a local SOCKS5 upstream and disconnects,
// found and pressed over the accessibility bus as a screen reader would.
// Connected, the map names where the traffic starts and leaves and draws its
// route, a slow download through the core shows in the live chart, and the
// speed test shows its figures, all against stand-ins of the outside services
// on 127.0.0.1.
#include <optional>

#include <QColor>
#include <QDir>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "core/storage/box_value.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_probe_url.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/probe_origin.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/free_port.h"
#include "tests/support/saved_image.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// Where the fixtures say the user is and where the traffic leaves.
constexpr char kSourceIp[] = "203.0.113.1";
constexpr char kExitIp[] = "198.51.100.7";
constexpr double kExitLatitude = 35.7;
constexpr double kExitLongitude = 139.7;

// The outside services the dashboard talks to, one server for all of them:
// the IP-geolocation service (the caller's own place and a place by
// address), the trace endpoint of the exit, and a speed-test origin. Besides,
// "/__drip" sends its body a piece at a time, paced by a timer, so that one
// download lasts over several of the core's traffic samples.
class OutsideServices : public QTcpServer {
 public:
  static constexpr int kDripPieces = 24;
  static constexpr qint64 kDripPiece = 64 * 1024;
  static constexpr int kDripSpacingMs = 250;

  OutsideServices() { listen(QHostAddress::LocalHost, 0); }
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
  // "METHOD /path" of every request served.
  const QStringList& served() const { return m_served; }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray head = buffer->left(end).toLower();
      const qsizetype lengthAt = head.indexOf("content-length:");
      const qint64 length =
          lengthAt < 0
              ? 0
              : head.mid(lengthAt + 15, head.indexOf('\r', lengthAt) - lengthAt - 15).trimmed().toLongLong();
      if (buffer->size() < end + 4 + length) return;  // an upload still arriving
      const QList<QByteArray> first = buffer->left(buffer->indexOf("\r\n")).split(' ');
      buffer->clear();
      // Through a proxy the target may come in absolute form.
      const QUrl target(QString::fromLatin1(first.value(1)));
      m_served << QString::fromLatin1(first.value(0)) + QLatin1Char(' ') + target.path();
      if (target.path() == QLatin1String("/__drip")) {
        drip(socket);
        return;
      }
      socket->write(answer(first.value(0), target.path(), QUrlQuery(target)));
      socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

 private:
  static void drip(QTcpSocket* socket) {
    socket->write("HTTP/1.1 200 X\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  QByteArray::number(kDripPieces * kDripPiece) + "\r\nConnection: close\r\n\r\n");
    auto* pace = new QTimer(socket);
    connect(pace, &QTimer::timeout, socket, [socket, pace, sent = 0]() mutable {
      socket->write(QByteArray(kDripPiece, 'd'));
      if (++sent < kDripPieces) return;
      pace->stop();
      socket->disconnectFromHost();
    });
    pace->start(kDripSpacingMs);
  }

  static QByteArray reply(const QByteArray& type, const QByteArray& body, int status = 200) {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  static QByteArray answer(const QByteArray& method, const QString& path, const QUrlQuery& query) {
    if (path == QLatin1String("/cdn-cgi/trace"))
      return reply("text/plain", QByteArray("fl=1\nh=trace\nip=") + kExitIp + "\nts=1\n");
    if (path == QLatin1String("/"))
      return reply("application/json", QByteArray(R"({"success":true,"ip":")") + kSourceIp +
                                           R"(","city":"Berlin","country_code":"DE","region_code":"BE",)"
                                           R"("latitude":52.5,"longitude":13.4})");
    if (path == QStringLiteral("/%1").arg(QLatin1String(kExitIp)))
      return reply("application/json",
                   QStringLiteral(R"({"success":true,"city":"Tokyo","country_code":"JP","region_code":"13",)"
                                  R"("latitude":%1,"longitude":%2})")
                       .arg(kExitLatitude)
                       .arg(kExitLongitude)
                       .toLatin1());
    if (path == QLatin1String("/__down"))
      return reply("application/octet-stream",
                   QByteArray(query.queryItemValue(QStringLiteral("bytes")).toInt(), 'd'));
    if (path == QLatin1String("/__up") && method == "POST") return reply("text/plain", {});
    return reply("text/plain", "no such path", 404);
  }

  QStringList m_served;
};

// The names and descriptions of the controls shown now, one walk of the tree
// (QStringList::indexOf with a pattern matches whole texts).
QStringList shownTexts(UiDriver& ui) {
  QStringList texts;
  for (const ControlInfo& info : ui.tree()) {
    if (info.showing) texts << info.name << info.description;
  }
  return texts;
}

// The largest 2:1 box centred in the map card, as the map draws its world.
QRect worldBox(const QRect& card) {
  const int w = std::min(card.width(), card.height() * 2);
  return {card.x() + (card.width() - w) / 2, card.y() + (card.height() - w / 2) / 2, w, w / 2};
}

// One node through the upstream, selected, the desktop's proxy left alone and
// the outside services pointed at the stand-in.
void seedOneNode(quint16 upstreamPort, int mixedPort, const QString& outside) {
  const Node node = upstreamNode(upstreamPort);
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                  {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("settings"), {{"last_node_id", BoxValue(std::int64_t(1))},
                                           {"system_proxy_enabled", BoxValue(false)},
                                           {"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))},
                                           {"outlet_geolocation_origin", BoxValue(outside)},
                                           {"outlet_trace_origin", BoxValue(outside)},
                                           {"speed_test_cloudflare_origin", BoxValue(outside)}}));
}

TEST(DashboardEndToEnd, ConnectedTheDashboardShowsCitiesTheRouteAndASpeedTest) {
  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);
  LocalProbeOrigin probe(upstream);
  ASSERT_TRUE(probe.ready());
  OutsideServices outside;
  const int mixedPort = test::freePort();
  ASSERT_NO_FATAL_FAILURE(seedOneNode(upstream.listenPort(), mixedPort, outside.origin()));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
  environment.insert(QStringLiteral("ZELK_STANDIN_CA"), probe.caFile());
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();

  // Disconnected, the map asks for a connection and locates nothing.
  const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000);
  ASSERT_TRUE(connect) << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connect to show node cities")}))
      << ui.failure().toStdString();
  // The button shows before the node list has loaded; a press then finds no
  // node and refuses, so a user presses once the card names the node.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Exit node: Local upstream")}, 30000))
      << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*connect));
  const auto disconnect = ui.waitFor({.name = QStringLiteral("Disconnect"), .role = kButton}, 60000);
  ASSERT_TRUE(disconnect) << ui.failure().toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(ui.info(*disconnect).enabled);

  // The source comes from the caller's own place, the exit from the trace
  // through the outlet and its place by address.
  const QString legend = QStringLiteral("Source: Berlin  \u2192  Exit: Tokyo");
  const auto map = ui.waitFor({.name = legend}, 30000);
  EXPECT_TRUE(map) << ui.failure().toStdString() << outside.served().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(upstream.requestedTargets().contains(QStringLiteral("127.0.0.1:%1").arg(outside.serverPort())))
      << "the exit is traced through the outlet";

  // The live chart's peak, from its description "Peak 0.12 MB/s · Average …";
  // none while the chart is not shown.
  const QRegularExpression peakText(QStringLiteral("^Peak (\\d+\\.\\d\\d) MB/s"));
  const auto shownPeak = [&]() -> std::optional<double> {
    for (const QString& text : shownTexts(ui)) {
      const QRegularExpressionMatch match = peakText.match(text);
      if (match.hasMatch()) return match.captured(1).toDouble();
    }
    return std::nullopt;
  };
  // The lookups so far opened and closed between two of the history's polls:
  // they add nothing.
  EXPECT_EQ(shownPeak(), 0.0) << ui.dump().toStdString();
  // A download through the core's mixed port that lasts several polls shows.
  {
    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(mixedPort)));
    QNetworkReply* download = client.get(QNetworkRequest(QUrl(outside.origin() + QStringLiteral("/__drip"))));
    EXPECT_TRUE(pollUntil([&] { return download->isFinished(); }, 30000));
    EXPECT_EQ(download->error(), QNetworkReply::NoError) << download->errorString().toStdString();
    EXPECT_EQ(download->readAll().size(), OutsideServices::kDripPieces * OutsideServices::kDripPiece);
    delete download;
    std::optional<double> peak;
    EXPECT_TRUE(pollUntil([&] { return (peak = shownPeak()).value_or(0) > 0; }, 15000))
        << "the chart's peak stayed at " << peak.value_or(-1) << "\n"
        << ui.dump().toStdString();
  }

  // The speed test measures through the outlet and shows its figures.
  const auto run = ui.waitFor({.name = QStringLiteral("Speed test"), .role = kButton});
  ASSERT_TRUE(run) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*run));
  const QRegularExpression download(QStringLiteral("^\u2193 Download \\d+(\\.\\d)? Mbps$"));
  const QRegularExpression upload(QStringLiteral("^\u2191 Upload \\d+(\\.\\d)? Mbps$"));
  EXPECT_TRUE(pollUntil(
      [&] {
        const QStringList texts = shownTexts(ui);
        return texts.indexOf(download) >= 0 && texts.indexOf(upload) >= 0 &&
               texts.contains(QStringLiteral("Speed test"));  // the run has ended
      },
      30000))
      << ui.dump().toStdString() << outside.served().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(outside.served().contains(QStringLiteral("POST /__up")));

  // Once drawn out, the exit's marker (a white centre) stands on Tokyo.
  if (map) {
    const QRect box = worldBox(ui.info(*map).extents);
    const QPoint tokyo(box.x() + int((kExitLongitude + 180) / 360 * box.width()),
                       box.y() + int((85 - kExitLatitude) / 150 * box.height()));
    QImage screen;
    EXPECT_TRUE(pollUntil(
        [&] {
          screen = ui.x().screen();
          return screen.valid(tokyo) && QColor(screen.pixel(tokyo)).lightness() > 200;
        },
        20000))
        << "no exit marker at " << tokyo.x() << "," << tokyo.y();
    test::checkedImageFile(screen, test::binDir() + QStringLiteral("/../screenshots"),
                           QStringLiteral("dashboard_e2e_connected_en"));
  }

  ASSERT_TRUE(ui.activate(*disconnect));
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000))
      << ui.failure().toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connect to show node cities")}))
      << ui.failure().toStdString();
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
