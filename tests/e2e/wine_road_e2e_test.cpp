// A user's road through the packaged Windows program under Wine: a
// subscription of their own imported on the nodes page, its node tested,
// connected through it, the desktop's proxy settings taken and given back,
// and the node dying while connected. Driven by clicks on a private X server
// and checked on the screen, in the prefix's registry and at the test's own
// servers on loopback: a SOCKS5 upstream (microsocks) and an HTTP origin.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "core/storage/box_value.h"
#include "tests/core/api/local_http_server.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/wine_harness.h"
#include "tests/e2e/x_server.h"
#include "tests/support/free_port.h"
#include "tests/support/saved_image.h"

namespace zelk::e2e {
namespace {

// Places in the program's window (English, left to right), measured from its
// top left corner as the X server places it: the window has a fixed size.
const QRect kWholeView(0, 40, 1216, 690);
// The sidebar's entries, which hold still once the view is up (Home animates
// its traffic); the nodes page's table, below the search field's blinking
// caret; the import dialog's head, above its fields.
const QRect kSidebar(8, 160, 150, 410);
const QRect kTable(166, 135, 1040, 560);
const QRect kDialogHead(368, 80, 480, 90);
constexpr QPoint kHomeEntry(60, 181);
constexpr QPoint kNodesEntry(60, 214);
constexpr QPoint kPolicyEntry(60, 247);
// The routing policy page's "Import configuration", which opens the system's
// file dialog.
constexpr QPoint kImportPolicy(747, 56);
constexpr QPoint kImportSubscription(978, 56);
constexpr QPoint kSubscriptionName(608, 215);  // the URL field is the next one
constexpr QPoint kImportConfirm(785, 621);
// The first node row of the subscription opened after its import: its name,
// its connection latency cell, and its test and use buttons.
const QRect kFirstNodeName(200, 282, 160, 26);
const QRect kFirstNodeConnection(905, 284, 85, 24);
const QRect kFirstNodeStatus(1023, 281, 64, 29);
constexpr QPoint kFirstNodeTest(1138, 295);
constexpr QPoint kFirstNodeUse(1106, 295);
// Home's connect button, which reads Disconnect while connected.
constexpr QPoint kConnectButton(1053, 518);
// The window's own close button in its title bar.
constexpr QPoint kCloseButton(1193, 16);
// The notice bar along the bottom and its close button; the state word of
// the sidebar's status card ("Online" while connected).
const QRect kNotice(24, 680, 1168, 38);
constexpr QPoint kNoticeClose(1168, 698);
const QRect kCardState(16, 70, 90, 20);
// Below the exit node's name on Home: its address, or in red why it fails.
const QRect kExitReason(214, 540, 220, 18);
// Where the pointer rests between clicks: the title bar, so that nothing
// shows its hover colour.
constexpr QPoint kRest(600, 12);

const QString kInternetSettings =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

// Pixels of a colour: bright text; green or amber (a fast or middling
// latency, "Available"); red (a slow latency, a failure, "Unavailable").
bool bright(QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200; }
bool measured(QRgb p) {
  const bool green = qGreen(p) > 80 && qGreen(p) > qRed(p) + 40 && qGreen(p) > qBlue(p) + 20;
  const bool amber = qRed(p) > 180 && qGreen(p) > 110 && qBlue(p) < 80 && qRed(p) > qGreen(p);
  return green || amber;
}
bool red(QRgb p) { return qRed(p) > 100 && qGreen(p) * 2 < qRed(p) && qBlue(p) * 5 < qRed(p) * 3; }
template <typename Kind>
int pixelsOf(const QImage& image, Kind kind) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += kind(image.pixel(x, y)) ? 1 : 0;
  }
  return count;
}

// The values of a registry key as `reg query` lists them: name to "TYPE value".
QMap<QString, QString> registryValues(const QProcessEnvironment& env, const QString& key) {
  static const QRegularExpression line(QStringLiteral(R"(^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$)"));
  QMap<QString, QString> values;
  const QStringList lines = runInPrefix(env, {QStringLiteral("reg"), QStringLiteral("query"), key}, 120'000)
                                .split(QLatin1Char('\n'));
  bool inKey = false;
  for (const QString& text : lines) {
    if (text.trimmed().compare(key, Qt::CaseInsensitive) == 0 ||
        text.trimmed().endsWith(key.section(QLatin1Char('\\'), 1), Qt::CaseInsensitive)) {
      inKey = true;
      continue;
    }
    if (inKey && text.trimmed().isEmpty() && !values.isEmpty()) break;
    const QRegularExpressionMatch m = line.match(text);
    if (inKey && m.hasMatch()) values.insert(m.captured(1), m.captured(2) + QLatin1Char(' ') + m.captured(3));
  }
  return values;
}

// The three values a desktop proxy is made of.
QMap<QString, QString> proxyValues(const QMap<QString, QString>& all) {
  QMap<QString, QString> out;
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
    const QString key = QLatin1String(name);
    out.insert(key, all.value(key, QStringLiteral("(absent)")));
  }
  return out;
}

std::string text(const QMap<QString, QString>& values) {
  QStringList out;
  for (auto it = values.cbegin(); it != values.cend(); ++it) out << it.key() + QLatin1Char('=') + it.value();
  return out.join(QStringLiteral("; ")).toStdString();
}

// The name only the upstream resolves (to 127.0.0.1): the core's own rules
// send every name that resolves to a local address direct, so a name is what
// proves a hop.
constexpr char kUpstreamOnlyHost[] = "road.upstream.test";

// A SOCKS5 upstream on loopback: microsocks, which logs every target it
// connects to. Where the test may make a mount namespace (as root), it runs
// in one of its own whose hosts file names kUpstreamOnlyHost.
class Microsocks {
 public:
  Microsocks() : m_port(test::freePort()) {
    const QString hosts = QDir::tempPath() + QStringLiteral("/upstream-hosts");
    QFile file(hosts);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(QByteArray("127.0.0.1 localhost ") + kUpstreamOnlyHost + '\n');
      file.close();
    }
    const QString command = QStringLiteral("microsocks -i 127.0.0.1 -p %1").arg(m_port);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")});
    m_resolvesItsOwnName = probe.waitForFinished(10'000) && probe.exitCode() == 0;
    if (m_resolvesItsOwnName) {
      m_process.start(QStringLiteral("unshare"),
                      {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("mount --bind %1 /etc/hosts && exec %2").arg(hosts, command)});
    } else {
      m_process.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec ") + command});
    }
    m_process.waitForStarted();
  }
  ~Microsocks() { stop(); }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  quint16 port() const { return m_port; }
  // Whether it resolves kUpstreamOnlyHost.
  bool resolvesItsOwnName() const { return m_resolvesItsOwnName; }
  bool running() const { return m_process.state() == QProcess::Running; }
  // Whether it connected to `target` ("host:port") for a client.
  bool connectedTo(const QString& target) {
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log.contains(QStringLiteral("connected to ") + target);
  }
  const QString& log() const { return m_log; }
  void stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished(10'000);
  }

 private:
  quint16 m_port;
  bool m_resolvesItsOwnName = false;
  QProcess m_process;
  QString m_log;
};

// GET `url` with curl through the HTTP proxy at `proxyPort` on loopback: the
// body, or empty. The test's servers keep answering while curl runs.
QString curlThrough(quint16 proxyPort, const QString& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-s"), QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("-x"),
              QStringLiteral("http://127.0.0.1:%1").arg(proxyPort), url});
  pollUntil([&] { return curl.state() == QProcess::NotRunning; }, 30'000);
  return curl.exitCode() == 0 ? QString::fromUtf8(curl.readAllStandardOutput()) : QString();
}

// What every case on the road stands on: a SOCKS5 upstream and the test's
// origin on loopback, a new prefix whose desktop proxy holds the user's own
// values and whose Documents hold the program's settings (a mixed port of the
// test's, the node checks against the origin, every outside service off),
// and the program started there on a private X server, its window shown.
class WineRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (packageFolder().isEmpty()) GTEST_SKIP() << "ZELK_WINE_PACKAGE names no Windows package";
    ASSERT_TRUE(upstream.running()) << "microsocks did not start";
    links = QStringLiteral("socks5://127.0.0.1:%1#Wine%20node\n").arg(upstream.port()).toUtf8();
    ASSERT_FALSE(x.display().isEmpty()) << "no X server";
    env = wineEnvironment(x, prefix, compiledLocales({locale}), locale);
    // The user's name, and so every folder of their profile (the program's
    // data in APPDATA, where the core runs and its log lands; the node tests'
    // temporary folders), is in three scripts and holds an emoji, none of
    // which the ANSI code page holds: Wine names the prefix's user after USER.
    env.insert(QStringLiteral("USER"), userName);

    // The desktop's proxy as the user had it before: distinctive values, off.
    for (const QStringList& value :
         {QStringList{QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0")},
          QStringList{QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"),
                      QStringLiteral("10.9.8.7:3128")},
          QStringList{QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"),
                      QStringLiteral("*.seeded.example;<local>")}}) {
      runInPrefix(
          env,
          {QStringLiteral("reg"), QStringLiteral("add"), kInternetSettings, QStringLiteral("/v"), value[0],
           QStringLiteral("/t"), value[1], QStringLiteral("/d"), value[2], QStringLiteral("/f")},
          kStartLimitMs);
    }
    // A crash ends the program at once (its code, and Wine's backtrace on
    // the debugger's output) instead of leaving Wine's crash dialog up: the
    // process would look as if it waited on something of its own.
    runInPrefix(
        env,
        {QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Wine\\WineDbg"),
         QStringLiteral("/v"), QStringLiteral("ShowCrashDialog"), QStringLiteral("/t"),
         QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("0"), QStringLiteral("/f")},
        kStartLimitMs);
    before = proxyValues(registryValues(env, kInternetSettings));
    ASSERT_EQ(before.value(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ 10.9.8.7:3128"))
        << text(before);

    const QStringList users = QDir(prefix + QStringLiteral("/drive_c/users"))
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                  .filter(QRegularExpression(QStringLiteral("^(?!Public$)")));
    ASSERT_EQ(users, QStringList{userName}) << users.join(QLatin1Char(' ')).toStdString();
    user = prefix + QStringLiteral("/drive_c/users/") + users[0];
    std::vector<std::pair<BoxKey, BoxValue>> settings{
        {"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))},
        {"node_probe_url", BoxValue(server.origin() + QStringLiteral("/204"))}};
    for (const char* outside :
         {"speed_test_cloudflare_origin", "speed_test_librespeed_origin", "outlet_geolocation_origin",
          "outlet_dns_over_https_origin", "outlet_trace_origin", "outlet_ip_echo_origin",
          "node_geo_primary_base_url", "node_geo_fallback_base_url", "geo_data_source_1", "geo_data_source_2",
          "geo_data_source_3"}) {
      settings.emplace_back(outside, BoxValue(QString()));
    }
    ASSERT_NO_FATAL_FAILURE(
        seedBoxIn(user + QStringLiteral("/Documents"), QStringLiteral("settings"), std::move(settings)));

    ASSERT_TRUE(QDir().mkpath(shots)) << shots.toStdString();
    program = std::make_unique<WineProgram>(env);
    ASSERT_TRUE(pollUntil([&] { return x.mainWindowShown(); }, kStartLimitMs)) << "the window never showed";
    origin = x.geometryOf(x.mainWindows().constFirst()).topLeft();
  }

  QImage area(const QRect& place) const { return x.screen().copy(place.translated(origin)); }
  void clickAt(const QPoint& place) const {
    x.click(origin.x() + place.x(), origin.y() + place.y());
    x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(origin.x() + kRest.x()),
                                      QString::number(origin.y() + kRest.y())});
  }
  void shoot(const char* step) const {
    test::checkedImageFile(x.screen(), shots, QStringLiteral("wine-road-%1").arg(QLatin1String(step)));
  }
  int requestsFor(const QByteArray& target) const {
    int count = 0;
    for (const auto& request : server.requests()) count += request.target == target ? 1 : 0;
    return count;
  }
  QMap<QString, QString> proxyNow() const { return proxyValues(registryValues(env, kInternetSettings)); }
  // Connected, the desktop's proxy is the mixed port.
  bool pointsAtUs() const {
    const QMap<QString, QString> now = proxyNow();
    return now.value(QStringLiteral("ProxyEnable")) == QLatin1String("REG_DWORD 0x1") &&
           now.value(QStringLiteral("ProxyServer")).contains(QStringLiteral("127.0.0.1:%1").arg(mixedPort));
  }
  bool asBefore() const { return proxyNow() == before; }
  // The program's connection log in the prefix's roaming application data.
  QString connectionLog() const {
    QFile file(user + QStringLiteral("/AppData/Roaming/online.zelk/Zelk/logs/connection.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // The nodes page's import: name, URL, Import. The subscription opens on its
  // node.
  void importSubscription() {
    ASSERT_TRUE(settled([&] { return area(kSidebar); }, kScreenLimitMs)) << "the sidebar never held still";
    shoot("0-home");
    clickAt(kNodesEntry);
    ASSERT_TRUE(settled([&] { return area(kTable); }, kScreenLimitMs)) << "the nodes page never held still";
    shoot("1-nodes");
    ASSERT_EQ(pixelsOf(area(kFirstNodeName), bright), 0) << "a node before the import";
    const QImage page = area(kWholeView);
    clickAt(kImportSubscription);
    ASSERT_TRUE(pollUntil([&] { return differingShare(area(kWholeView), page) > 0.05; }, kScreenLimitMs))
        << "the import dialog did not open";
    ASSERT_TRUE(settled([&] { return area(kDialogHead); }, kScreenLimitMs));
    clickAt(kSubscriptionName);
    x.type(QStringLiteral("Road"));
    x.key({QStringLiteral("Tab")});
    x.type(server.origin() + QStringLiteral("/subscription"));
    shoot("1-import");
    clickAt(kImportConfirm);
    ASSERT_TRUE(pollUntil([&] { return pixelsOf(area(kFirstNodeName), bright) > 40; }, kScreenLimitMs))
        << "no node listed after the import";
    EXPECT_EQ(requestsFor("/subscription"), 1);
    shoot("1-imported");
  }

  Microsocks upstream;
  QByteArray links;
  test::LocalHttpServer server{[this](const test::LocalHttpServer::Request& request) {
    if (request.target == "/subscription") return test::LocalHttpServer::response(200, links, "text/plain");
    if (request.target == "/204") return test::LocalHttpServer::response(204, {}, {});
    return test::LocalHttpServer::response(200, "hello", "text/plain");
  }};
  const QString locale = QStringLiteral("en_US.UTF-8");
  const QString userName = QStringLiteral("Зоя 張偉 🦊");
  const QString prefix = QDir::tempPath() + QStringLiteral("/prefix");
  const quint16 mixedPort = test::freePort();
  const QString shots = QStringLiteral(ZELK_SCREENSHOT_DIR);
  XServer x;
  QProcessEnvironment env;
  QMap<QString, QString> before;
  QString user;  // the prefix's user folder
  std::unique_ptr<WineProgram> program;
  QPoint origin;
};

TEST_F(WineRoad, ASubscriptionOfTheUsersOwnCarriesTheirTraffic) {
  // 1. The nodes page's import.
  ASSERT_NO_FATAL_FAILURE(importSubscription());

  // 2. The node's test measures its connection through the upstream: the
  // latency shows, coloured as measured.
  const auto coloured = [](QRgb p) { return measured(p) || red(p); };
  ASSERT_EQ(pixelsOf(area(kFirstNodeConnection), coloured), 0) << "a latency before the test";
  clickAt(kFirstNodeTest);
  // A latency shows in its colour (red when slow) and the node's status
  // turns green. On a busy machine a probe may outlast its time-out and the
  // status turns red: the user tests again, a few times at most.
  int retries = 3;
  bool retried = false;
  const auto latencyShown = [&] {
    const QImage status = area(kFirstNodeStatus);
    if (pixelsOf(area(kFirstNodeConnection), coloured) > 20 && pixelsOf(status, measured) > 20) return true;
    const bool timedOut = pixelsOf(status, red) > 20;
    if (timedOut && !retried && retries-- > 0) {
      clickAt(kFirstNodeTest);
      retried = true;
    }
    if (!timedOut) retried = false;
    return false;
  };
  EXPECT_TRUE(pollUntil(latencyShown, 240'000)) << "no latency shown";
  EXPECT_GE(requestsFor("/204"), 1);
  EXPECT_TRUE(upstream.connectedTo(QStringLiteral("127.0.0.1:%1").arg(server.port())))
      << upstream.log().toStdString();
  shoot("2-tested");

  // 3. Using the node connects: a request through the mixed port leaves
  // through the upstream.
  clickAt(kFirstNodeUse);
  const QString target =
      QStringLiteral("%1:%2")
          .arg(upstream.resolvesItsOwnName() ? QLatin1String(kUpstreamOnlyHost) : QLatin1String("127.0.0.1"))
          .arg(server.port());
  const auto carried = [&] {
    return curlThrough(mixedPort, QStringLiteral("http://%1/hello").arg(target)) == QLatin1String("hello");
  };
  EXPECT_TRUE(pollUntil(carried, 120'000)) << "nothing came back through the mixed port";
  if (upstream.resolvesItsOwnName()) {
    EXPECT_TRUE(upstream.connectedTo(target)) << upstream.log().toStdString();
  } else {
    std::cout << "No mount namespace here: the hop through the upstream is not checked\n";
  }
  // The core ran in the program's folder and its lines reached the program's
  // log there.
  EXPECT_TRUE(QFile::exists(user + QStringLiteral("/AppData/Roaming/online.zelk/Zelk/mihomo/config.yaml")));
  const auto logged = [&] {
    return connectionLog().contains(
        QStringLiteral("Mixed(http+socks) proxy listening at: 127.0.0.1:%1").arg(mixedPort));
  };
  EXPECT_TRUE(pollUntil(logged, kScreenLimitMs)) << "no line of the core in " << user.toStdString();
  shoot("3-connected");

  // 4. Connected, the desktop's proxy is the mixed port; disconnected, it is
  // the user's again, value for value.
  EXPECT_TRUE(pollUntil([&] { return pointsAtUs(); }, 180'000)) << text(proxyNow());
  clickAt(kHomeEntry);
  ASSERT_TRUE(settled([&] { return area(kSidebar); }, kScreenLimitMs));
  shoot("4-home-connected");
  clickAt(kConnectButton);
  EXPECT_TRUE(pollUntil([&] { return asBefore(); }, 180'000)) << text(proxyNow());
  shoot("4-disconnected");

  // 5. Connected again, the node's upstream goes away: a notice says so and
  // the card leaves "Online", as on Linux.
  clickAt(kConnectButton);
  ASSERT_TRUE(pollUntil([&] { return pointsAtUs(); }, 180'000)) << "did not connect again";
  ASSERT_TRUE(pollUntil(carried, 120'000)) << "nothing came back through the mixed port";
  clickAt(kNoticeClose);  // the connect's own notice, when one shows
  ASSERT_TRUE(settled([&] { return area(kNotice); }, kScreenLimitMs));
  ASSERT_TRUE(settled([&] { return area(kCardState); }, kScreenLimitMs));
  const QImage quiet = area(kNotice);
  const QImage online = area(kCardState);
  ASSERT_EQ(pixelsOf(area(kExitReason), red), 0) << "a failure shown while the node answers";
  shoot("5-online");
  upstream.stop();
  EXPECT_TRUE(pollUntil([&] { return differingShare(area(kNotice), quiet) > 0.05; }, 120'000))
      << "no notice came";
  shoot("5-notice");
  EXPECT_TRUE(pollUntil([&] { return differingShare(area(kCardState), online) > 0.05; }, 120'000))
      << "the card still says the same";
  EXPECT_GT(pixelsOf(area(kExitReason), red), 40) << "the exit node shows no failure";
  shoot("5-named");

  // The window closed while connected leaves the desktop's proxy on the mixed
  // port; the tray's Quit gives the user's back, value for value.
  EXPECT_TRUE(pointsAtUs()) << text(proxyNow());
  clickAt(kCloseButton);
  ASSERT_TRUE(pollUntil([&] { return !x.mainWindowShown(); }, kScreenLimitMs)) << "the window stayed";
  EXPECT_TRUE(pointsAtUs()) << text(proxyNow());
  const QString quit = quitFromTray(x, *program);
  ASSERT_TRUE(quit.isEmpty()) << quit.toStdString();
  EXPECT_TRUE(asBefore()) << text(proxyNow());
}

// The user signs out (or restarts, or shuts down) while connected: Windows
// asks the program, says the session ends, and ends the process as soon as
// that message returns. The desktop's proxy is the user's own again, value
// for value, and the log holds the ordered shut-down. Windows may cut the
// program off inside that message (the user presses "Sign out anyway"), so
// the proxy went back first, before any other step began.
TEST_F(WineRoad, SigningOutWhileConnectedLeavesTheDesktopsProxyAsItWas) {
  ASSERT_NO_FATAL_FAILURE(importSubscription());
  clickAt(kFirstNodeUse);
  ASSERT_TRUE(pollUntil([&] { return pointsAtUs(); }, 180'000)) << text(proxyNow());
  shoot("6-connected-before-sign-out");

  const QString endSession =
      QDir(packageFolder()).absoluteFilePath(QStringLiteral("../tests/end_session.exe"));
  ASSERT_TRUE(QFileInfo::exists(endSession)) << endSession.toStdString();
  const QString said = runInPrefix(env, {endSession}, kStartLimitMs);
  EXPECT_TRUE(said.contains(QStringLiteral("query: yes"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("end: returned"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("ended"))) << said.toStdString();
  EXPECT_TRUE(pollUntil([&] { return program->ended(); }, kScreenLimitMs)) << "the process lived on";

  EXPECT_TRUE(asBefore()) << text(proxyNow());
  const QString log = connectionLog();
  for (const char* line :
       {"[application] Application ended: session ended", "[shutdown] proxy core completed",
        "[shutdown] network sharing completed", "[shutdown] system proxy completed"}) {
    EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.toStdString();
  }
  const qsizetype proxyBack = log.indexOf(QLatin1String("[shutdown] system proxy completed"));
  ASSERT_GE(proxyBack, 0);
  for (const char* later : {"[shutdown] hide window started", "[shutdown] proxy core started"}) {
    EXPECT_LT(proxyBack, log.indexOf(QLatin1String(later))) << later << "\n" << log.toStdString();
  }
}

// The user quits from the tray while a file dialog of the program is open
// (the routing policy's import, the system's own dialog): the dialog goes as
// cancelled, the ordered shut-down runs to its end and the program ends with
// code 0. The screenshots "wine-road-7-*" and the log in a failure show how
// far it came.
TEST_F(WineRoad, QuittingFromTheTrayWithAFileDialogOpenEndsTheProgramInOrder) {
  ASSERT_TRUE(settled([&] { return area(kSidebar); }, kScreenLimitMs)) << "the sidebar never held still";
  const QImage home = area(kWholeView);
  clickAt(kPolicyEntry);
  ASSERT_TRUE(pollUntil([&] { return differingShare(area(kWholeView), home) > 0.05; }, kScreenLimitMs))
      << "the routing policy page did not open";
  ASSERT_TRUE(settled([&] { return area(kSidebar); }, kScreenLimitMs));
  shoot("7-policy");
  const QImage page = area(kWholeView);
  clickAt(kImportPolicy);
  // Wine's file dialog has no title for the window list to find it by: it
  // shows over the page.
  const bool opened = pollUntil([&] { return differingShare(area(kWholeView), page) > 0.2; }, kScreenLimitMs);
  shoot("7-file-dialog");
  ASSERT_TRUE(opened) << "no file dialog showed";

  const QString quit = quitFromTray(x, *program);
  shoot("7-quit");
  ASSERT_TRUE(quit.isEmpty()) << quit.toStdString() << "\n" << connectionLog().toStdString();
  EXPECT_EQ(program->exitCode(), 0);
  const QString log = connectionLog();
  for (const char* step : {"hide window", "proxy core", "network sharing", "system proxy", "tray",
                           "connection state", "providers", "local storage", "destroy window"}) {
    EXPECT_TRUE(log.contains(QStringLiteral("[shutdown] %1 completed").arg(QLatin1String(step))))
        << step << "\n"
        << log.toStdString();
  }
}

}  // namespace
}  // namespace zelk::e2e
