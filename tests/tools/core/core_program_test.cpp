// Black-box tests of our own core program ("mihomo" in bin/): real process,
// real sockets on 127.0.0.1, upstream peers of the tests' own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <memory>

#include "tests/support/test_env.h"
#include "tests/tools/core/core_process.h"
#include "tests/tools/core/test_peers.h"
#include "tests/tools/core/test_pki.h"

namespace zelk::test {
namespace {

struct Ports {
  quint16 controller = freePort();
  quint16 mixed = freePort();
};

Json baseConfig(const Ports& p, const std::string& secret = "s3cret") {
  Json c = Json::object();
  c["mixed-port"] = p.mixed;
  c["allow-lan"] = false;
  c["bind-address"] = "127.0.0.1";
  c["listeners"] = Json::array();
  c["mode"] = "rule";
  c["log-level"] = "info";
  c["external-controller"] = "127.0.0.1:" + std::to_string(p.controller);
  if (!secret.empty()) c["secret"] = secret;
  c["proxies"] = Json::array();
  c["proxy-groups"] = Json::array();
  c["rules"] = Json::array({"MATCH,DIRECT"});
  return c;
}

Json socksProxy(const std::string& name, quint16 port, const std::string& user = {},
                const std::string& pass = {}) {
  Json p = {{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}};
  if (!user.empty()) {
    p["username"] = user;
    p["password"] = pass;
  }
  return p;
}

Json httpProxy(const std::string& name, quint16 port, const std::string& user = {},
               const std::string& pass = {}) {
  Json p = socksProxy(name, port, user, pass);
  p["type"] = "http";
  return p;
}

QString probeUrl(quint16 port, const char* path = "/204", const char* scheme = "http") {
  return QStringLiteral("%1://%2:%3%4")
      .arg(QLatin1String(scheme), QLatin1String(kProbeHost))
      .arg(port)
      .arg(QLatin1String(path));
}

QString delayPath(const QString& name, const QString& url, int timeoutMs = 5000,
                  const char* kind = "proxies") {
  // Concatenated, not arg()-formatted: the encoded URL is full of "%3A"-like sequences.
  return QLatin1Char('/') + QLatin1String(kind) + QLatin1Char('/') +
         QString::fromUtf8(QUrl::toPercentEncoding(name)) + QStringLiteral("/delay?url=") +
         QString::fromUtf8(QUrl::toPercentEncoding(url)) + QStringLiteral("&timeout=") +
         QString::number(timeoutMs);
}

// A raw client: sends `bytes`, then reads until the peer closes or `until` is seen.
QByteArray exchange(quint16 port, const QByteArray& bytes, const QByteArray& until = {},
                    int timeoutMs = 8000) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, port);
  if (!waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, timeoutMs)) return {};
  s.write(bytes);
  QByteArray got;
  waitUntil(
      [&] {
        got += s.readAll();
        return s.state() != QAbstractSocket::ConnectedState || (!until.isEmpty() && got.contains(until));
      },
      timeoutMs);
  got += s.readAll();
  return got;
}

// GET through an HTTP CONNECT tunnel of the mixed port; returns the origin's whole answer.
QByteArray fetchViaConnect(quint16 mixedPort, const QString& host, quint16 port, const QByteArray& path,
                           const QByteArray& auth = {}) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, mixedPort);
  if (!waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; })) return "no connection";
  const QByteArray authority = host.toUtf8() + ':' + QByteArray::number(port);
  QByteArray req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!auth.isEmpty()) req += "Proxy-Authorization: Basic " + auth.toBase64() + "\r\n";
  s.write(req + "\r\n");
  QByteArray head;
  waitUntil([&] {
    head += s.readAll();
    return head.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
  });
  if (!head.startsWith("HTTP/1.1 200")) return head;
  s.write("GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // An origin that answers before it is asked may reach us in the same read
  // as the proxy's own head: what follows that head is already the answer.
  QByteArray answer = head.mid(head.indexOf("\r\n\r\n") + 4);
  waitUntil([&] {
    answer += s.readAll();
    return s.state() != QAbstractSocket::ConnectedState;
  });
  return answer + s.readAll();
}

class CoreProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<CoreProcess> start(const Json& config, const QProcessEnvironment& env = {}) {
    auto core = std::make_unique<CoreProcess>(config, env);
    EXPECT_TRUE(core->waitReady()) << core->output().toStdString();
    return core;
  }
  static QProcessEnvironment env(std::initializer_list<std::pair<const char*, QString>> vars) {
    QProcessEnvironment e;
    for (const auto& [k, v] : vars) e.insert(QString::fromLatin1(k), v);
    return e;
  }
};

// ---- start-up, log phrases, shut-down ----

TEST_F(CoreProgramTest, ReadinessLinesComeOnlyAfterTheirBindAndUseTheLogFormat) {
  Ports p;
  CoreProcess core(baseConfig(p));
  const struct {
    QString phrase;
    quint16 port;
  } rows[] = {{QStringLiteral("RESTful API listening at: 127.0.0.1:%1").arg(p.controller), p.controller},
              {QStringLiteral("Mixed(http+socks) proxy listening at: 127.0.0.1:%1").arg(p.mixed), p.mixed}};
  for (const auto& row : rows) {
    ASSERT_TRUE(core.waitForLine(row.phrase)) << core.output().toStdString();
    // The phrase is printed after the bind: the port accepts at once.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, row.port);
    EXPECT_TRUE(s.waitForConnected(1000)) << row.phrase.toStdString();
  }
  const QRegularExpression form(QStringLiteral(
      R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d" level=(info|warning|error) msg=".*"$)"));
  for (const QString& line : core.lines()) EXPECT_TRUE(form.match(line).hasMatch()) << line.toStdString();
}

TEST_F(CoreProgramTest, AHeldPortGivesTheBindErrorLineAndTheCoreKeepsRunning) {
  const struct {
    const char* name;
    bool holdController;
    const char* prefix;
  } rows[] = {{"mixed port", false, "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:"},
              {"controller", true, "External controller listen error: listen tcp 127.0.0.1:"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ports p;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, row.holdController ? p.controller : p.mixed));
    CoreProcess core(baseConfig(p));
    const quint16 held = holder.serverPort();
    ASSERT_TRUE(core.waitForLine(QString::fromLatin1(row.prefix) + QString::number(held) +
                                 QStringLiteral(": bind: address already in use")))
        << core.output().toStdString();
    if (!row.holdController) {
      // The failure is not fatal: the controller still answers.
      ASSERT_TRUE(core.waitForLine(QStringLiteral("RESTful API listening at:")));
      EXPECT_EQ(Controller(p.controller, "s3cret").get(QStringLiteral("/version")).status, 200);
    }
    EXPECT_EQ(core.process().state(), QProcess::Running);
  }
}

TEST_F(CoreProgramTest, FatalConfigurationsExitWithCodeOneAndTheParsePhrase) {
  Ports p;
  const auto with = [&](const std::function<void(Json&)>& edit) {
    Json c = baseConfig(p);
    edit(c);
    return QByteArray::fromStdString(c.dump(2));
  };
  const struct {
    const char* name;
    QByteArray document;
    const char* detail;
    const char* faults;
  } rows[] = {
      {"not JSON", "{\"mixed-port\": ", "yaml:", ""},
      {"proxy named like a built-in",
       with([](Json& c) { c["proxies"].push_back(socksProxy("DIRECT", 1080)); }), "[DIRECT]", ""},
      {"group named like a built-in", with([](Json& c) {
         c["proxy-groups"].push_back({{"name", "GLOBAL"}, {"type", "select"}, {"proxies", {"DIRECT"}}});
       }),
       "[GLOBAL]", ""},
      {"proxy without server", with([](Json& c) {
         c["proxies"].push_back({{"name", "A"}, {"type", "socks5"}, {"port", 1080}});
       }),
       "missing server", ""},
      {"rule target that does not exist", with([](Json& c) { c["rules"] = {"MATCH,Nowhere"}; }),
       "[Nowhere] not found", ""},
      {"server fail.invalid under the test switch", with([](Json& c) {
         Json a = socksProxy("A", 1080);
         a["server"] = "fail.invalid";
         c["proxies"].push_back(a);
       }),
       "fail.invalid", "fatal-fail-invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("config.yaml")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(row.document);
    f.close();
    QProcess proc;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("ZELK_STANDIN_FAULTS"), QString::fromLatin1(row.faults));
    proc.setProcessEnvironment(e);
    startCore(proc, {QStringLiteral("-d"), dir.path(), QStringLiteral("-f"), f.fileName()});
    // A guard against a hang, not a speed goal: under Wine loading the
    // program alone takes seconds.
    ASSERT_TRUE(proc.waitForFinished(20000));
    const QString out = QString::fromUtf8(proc.readAllStandardOutput());
    EXPECT_EQ(proc.exitCode(), 1);
    EXPECT_TRUE(out.contains(QStringLiteral("level=fatal msg=\"Parse config error: "))) << out.toStdString();
    EXPECT_TRUE(out.contains(QString::fromLatin1(row.detail))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("listening at"))) << out.toStdString();
  }
}

// The app hands the core a folder under the user's profile, whose name may
// be in any script or hold an emoji: the core reads its configuration there
// and sees the folder exactly as given.
TEST_F(CoreProgramTest, AFolderNamedInAnyScriptIsReadAsGiven) {
  Ports p;
  QTemporaryDir base;
  const QString folder = base.filePath(QStringLiteral("Зелёный 中文 😀"));
  const QString startLog = folder + QStringLiteral("/starts.log");
  CoreProcess core(baseConfig(p), env({{"ZELK_STANDIN_FAULTS", QStringLiteral("start-log=") + startLog}}),
                   folder);
  ASSERT_TRUE(core.waitReady()) << core.output().toStdString();
  EXPECT_EQ(Controller(p.controller, "s3cret").get(QStringLiteral("/version")).status, 200);
  QFile log(startLog);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << startLog.toStdString();
  const QString line = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(line.contains(QStringLiteral(" args=-d %1 -f %2 ").arg(folder, core.configPath())))
      << line.toStdString();
}

TEST_F(CoreProgramTest, SigtermEndsTheCoreWithCodeZero) {
  Ports p;
  auto core = start(baseConfig(p));
  QElapsedTimer clock;
  clock.start();
  core->process().terminate();
  ASSERT_TRUE(core->waitForExit(5000));
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_EQ(core->process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(core->process().exitCode(), 0);
}

TEST_F(CoreProgramTest, TunRequestPrintsTheTunErrorAndStaysUp) {
  Ports p;
  Json c = baseConfig(p);
  c["tun"] = {{"enable", true}, {"device", "Zelk"}, {"auto-route", true}, {"strict-route", true}};
  auto core = start(c);
  EXPECT_TRUE(core->waitForLine(QStringLiteral("level=error msg=\"Start TUN listening error:")));
  // The app also scans for listener failures; the TUN line must not read as one.
  EXPECT_FALSE(core->output().contains(QStringLiteral("listen error:")));
  const Json configs = Controller(p.controller, "s3cret").get(QStringLiteral("/configs")).json();
  EXPECT_EQ(configs["tun"]["enable"], true);
  EXPECT_EQ(configs["tun"]["device"], "Zelk");
  EXPECT_EQ(configs["mode"], "rule");
}

// ---- controller ----

TEST_F(CoreProgramTest, ControllerRequiresTheBearerSecret) {
  Ports p;
  auto core = start(baseConfig(p));
  const HttpAnswer without = Controller(p.controller).get(QStringLiteral("/version"));
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.json()["message"], "Unauthorized");
  const HttpAnswer wrong = Controller(p.controller, "other").get(QStringLiteral("/proxies"));
  EXPECT_EQ(wrong.status, 401);
  const HttpAnswer right = Controller(p.controller, "s3cret").get(QStringLiteral("/version"));
  EXPECT_EQ(right.status, 200);
  EXPECT_TRUE(right.json()["version"].is_string());
}

TEST_F(CoreProgramTest, SelectingAProxyAnswersAsTheRealCore) {
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {socksProxy("A", 1080), socksProxy("B", 1081)};
  c["proxy-groups"] = {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"A", "B"}}},
                       {{"name", "My Group/ü"}, {"type", "select"}, {"proxies", {"A", "B"}}}};
  auto core = start(c);
  Controller api(p.controller, "s3cret");
  const struct {
    QString path;
    const char* name;
    int status;
  } rows[] = {
      {QStringLiteral("/proxies/Proxy"), "Nope", 400},
      {QStringLiteral("/proxies/Nope"), "A", 404},
      {QStringLiteral("/proxies/") + QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("My Group/ü"))),
       "B", 204}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    EXPECT_EQ(api.put(row.path, {{"name", row.name}}).status, row.status);
  }
  const Json proxies = api.get(QStringLiteral("/proxies")).json()["proxies"];
  EXPECT_EQ(proxies["My Group/ü"]["now"], "B");
  EXPECT_EQ(proxies["Proxy"]["now"], "A");  // the first member until a choice
  EXPECT_EQ(proxies["Proxy"]["all"], Json::array({"A", "B"}));
  EXPECT_TRUE(proxies.contains("DIRECT") && proxies.contains("REJECT"));
}

// ---- traffic through the mixed port ----

TEST_F(CoreProgramTest, MixedPortCarriesTrafficDirectAndThroughBothUpstreams) {
  HttpTestServer origin;
  UpstreamProxy socks(UpstreamProxy::Kind::Socks5, QStringLiteral("u1"), QStringLiteral("p1"));
  UpstreamProxy http(UpstreamProxy::Kind::HttpConnect, QStringLiteral("u2"), QStringLiteral("p2"));
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {socksProxy("up-socks", socks.listenPort(), "u1", "p1"),
                  httpProxy("up-http", http.listenPort(), "u2", "p2")};
  c["proxy-groups"] = {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"up-socks", "up-http"}}}};
  c["rules"] = {"DOMAIN," + std::string(kProbeHost) + ",Proxy", "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
                "MATCH,DIRECT"};
  auto core = start(c);
  Controller api(p.controller, "s3cret");

  enum class Client { AbsoluteForm, Connect, Socks5 };
  const struct {
    const char* name;
    Client client;
    const char* host;
    const char* leaf;
  } rows[] = {
      {"absolute-form, DIRECT", Client::AbsoluteForm, "127.0.0.1", "DIRECT"},
      {"CONNECT, DIRECT", Client::Connect, "127.0.0.1", "DIRECT"},
      {"SOCKS5, DIRECT", Client::Socks5, "127.0.0.1", "DIRECT"},
      {"absolute-form via socks5 upstream", Client::AbsoluteForm, kProbeHost, "up-socks"},
      {"CONNECT via socks5 upstream", Client::Connect, kProbeHost, "up-socks"},
      {"SOCKS5 via socks5 upstream", Client::Socks5, kProbeHost, "up-socks"},
      {"absolute-form via http upstream", Client::AbsoluteForm, kProbeHost, "up-http"},
      {"CONNECT via http upstream", Client::Connect, kProbeHost, "up-http"},
      {"SOCKS5 via http upstream", Client::Socks5, kProbeHost, "up-http"},
  };
  constexpr int kBody = 30000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.leaf) != "DIRECT") {
      ASSERT_EQ(api.put(QStringLiteral("/proxies/Proxy"), {{"name", row.leaf}}).status, 204);
    }
    const Json before = api.get(QStringLiteral("/connections")).json()["zelkTraffic"]["outbounds"];
    const quint64 downBefore = before.contains(row.leaf) ? before[row.leaf]["download"].get<quint64>() : 0;
    const QStringList targetsBefore = (std::string(row.leaf) == "up-http" ? http : socks).requestedTargets();

    QByteArray body;
    const QString url = QStringLiteral("http://%1:%2/bytes/%3")
                            .arg(QLatin1String(row.host))
                            .arg(origin.listenPort())
                            .arg(kBody);
    if (row.client == Client::Connect) {
      const QByteArray answer = fetchViaConnect(p.mixed, QLatin1String(row.host), origin.listenPort(),
                                                "/bytes/" + QByteArray::number(kBody));
      body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    } else {
      QNetworkAccessManager nam;
      nam.setProxy(
          QNetworkProxy(row.client == Client::Socks5 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy,
                        QStringLiteral("127.0.0.1"), p.mixed));
      const HttpAnswer a = httpCall(nam, "GET", url);
      ASSERT_EQ(a.status, 200) << a.error.toStdString();
      body = a.body;
    }
    EXPECT_EQ(body, QByteArray(kBody, 'x'));
    if (std::string(row.leaf) != "DIRECT") {
      const auto& upstream = std::string(row.leaf) == "up-http" ? http : socks;
      EXPECT_EQ(upstream.requestedTargets().size(), targetsBefore.size() + 1);
      EXPECT_EQ(upstream.requestedTargets().last(),
                QStringLiteral("%1:%2").arg(QLatin1String(kProbeHost)).arg(origin.listenPort()));
    }
    // The bytes are counted on the leaf outbound.
    ASSERT_TRUE(waitUntil([&] {
      const Json now = api.get(QStringLiteral("/connections")).json()["zelkTraffic"]["outbounds"];
      return now.contains(row.leaf) && now[row.leaf]["download"].get<quint64>() >= downBefore + kBody;
    })) << api.get(QStringLiteral("/connections")).body.toStdString();
  }
  EXPECT_EQ(socks.authFailures(), 0);
  EXPECT_EQ(http.authFailures(), 0);
}

// A CONNECT tunnel through the mixed port to the origin, open and answered.
void openTunnel(QTcpSocket& tunnel, quint16 mixedPort, quint16 originPort) {
  tunnel.connectToHost(QHostAddress::LocalHost, mixedPort);
  ASSERT_TRUE(tunnel.waitForConnected(3000));
  tunnel.write("CONNECT 127.0.0.1:" + QByteArray::number(originPort) + " HTTP/1.1\r\n\r\n");
  QByteArray head;
  ASSERT_TRUE(waitUntil([&] { return (head += tunnel.readAll()).contains("\r\n\r\n"); }));
  ASSERT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
}

TEST_F(CoreProgramTest, ConnectionsListTheLiveTunnelAndDeleteClosesIt) {
  HttpTestServer origin;
  Ports p;
  auto core = start(baseConfig(p));
  Controller api(p.controller, "s3cret");
  QTcpSocket tunnel;
  ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, p.mixed, origin.listenPort()));

  const Json body = api.get(QStringLiteral("/connections")).json();
  ASSERT_EQ(body["connections"].size(), 1u);
  const Json& conn = body["connections"][0];
  EXPECT_EQ(conn["chains"], Json::array({"DIRECT"}));
  EXPECT_EQ(conn["rule"], "Match");
  EXPECT_EQ(conn["metadata"]["destinationPort"], std::to_string(origin.listenPort()));
  EXPECT_EQ(conn["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(
      api.del(QStringLiteral("/connections/") + QString::fromStdString(conn["id"].get<std::string>())).status,
      204);
  EXPECT_TRUE(waitUntil([&] { return tunnel.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(api.get(QStringLiteral("/connections")).json()["connections"].empty());
}

TEST_F(CoreProgramTest, ConnectionsNameTheClientProcessFoundThroughItsSocket) {
  HttpTestServer origin;
  Ports p;
  auto core = start(baseConfig(p));
  QTcpSocket tunnel;
  ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, p.mixed, origin.listenPort()));
  const Json body = Controller(p.controller, "s3cret").get(QStringLiteral("/connections")).json();
  ASSERT_EQ(body["connections"].size(), 1u);
  // The client is this test program.
  const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  EXPECT_EQ(body["connections"][0]["metadata"]["processPath"], self.toStdString());
  EXPECT_EQ(body["connections"][0]["metadata"]["process"], QFileInfo(self).fileName().toStdString());
}

TEST_F(CoreProgramTest, TrafficIsAnEndlessChunkedStreamOfRateLines) {
  Ports p;
  auto core = start(baseConfig(p));
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, p.controller);
  ASSERT_TRUE(s.waitForConnected(3000));
  s.write("GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n");
  QByteArray got;
  // Two samples prove it streams rather than answering once.
  ASSERT_TRUE(waitUntil([&] { return (got += s.readAll()).count("\"down\"") >= 2; }, 5000))
      << got.toStdString();
  EXPECT_TRUE(got.contains("Transfer-Encoding: chunked"));
  const QByteArray firstLine = got.mid(got.indexOf("{")).split('\n').first();
  const Json sample = Json::parse(firstLine.toStdString());
  EXPECT_TRUE(sample["up"].is_number_integer());
  EXPECT_TRUE(sample["down"].is_number_integer());
  EXPECT_EQ(s.state(), QAbstractSocket::ConnectedState);
}

// ---- reload ----

TEST_F(CoreProgramTest, ReloadKeepsTheSelectionAndTheSessionCounters) {
  HttpTestServer origin;
  UpstreamProxy socks(UpstreamProxy::Kind::Socks5);
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {socksProxy("A", socks.listenPort()), socksProxy("B", socks.listenPort())};
  c["proxy-groups"] = {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"A", "B"}}}};
  c["rules"] = {"DOMAIN," + std::string(kProbeHost) + ",Proxy", "MATCH,DIRECT"};
  auto core = start(c);
  Controller api(p.controller, "s3cret");
  // Every leaf is listed from the start, so the first sample already arms the app's tracker.
  const Json fresh = api.get(QStringLiteral("/connections")).json()["zelkTraffic"];
  EXPECT_EQ(fresh["version"], 1);
  EXPECT_EQ(fresh["outbounds"]["A"], Json({{"upload", 0}, {"download", 0}}));
  ASSERT_EQ(api.put(QStringLiteral("/proxies/Proxy"), {{"name", "B"}}).status, 204);
  const QByteArray answer =
      fetchViaConnect(p.mixed, QLatin1String(kProbeHost), origin.listenPort(), "/bytes/5000");
  ASSERT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
  ASSERT_TRUE(waitUntil([&] {
    return api.get(QStringLiteral("/connections"))
               .json()["zelkTraffic"]["outbounds"]["B"]["download"]
               .get<quint64>() >= 5000;
  }));
  const Json before = api.get(QStringLiteral("/connections")).json()["zelkTraffic"];

  // A new document that still has B (and one more proxy).
  c["proxies"].push_back(socksProxy("C", socks.listenPort()));
  c["proxy-groups"][0]["proxies"] = {"A", "B", "C"};
  core->writeConfig(c);
  const Json reloadBody = {{"path", core->configPath().toStdString()}};
  ASSERT_EQ(api.put(QStringLiteral("/configs?force=true"), reloadBody).status, 204);
  Json proxies = api.get(QStringLiteral("/proxies")).json()["proxies"];
  EXPECT_EQ(proxies["Proxy"]["now"], "B");
  EXPECT_TRUE(proxies.contains("C"));
  const Json after = api.get(QStringLiteral("/connections")).json()["zelkTraffic"];
  EXPECT_EQ(after["session"], before["session"]);
  EXPECT_EQ(after["outbounds"]["B"]["download"], before["outbounds"]["B"]["download"]);
  EXPECT_EQ(Controller(p.controller).get(QStringLiteral("/version")).status, 401) << "the secret stays";

  // A broken document is refused and the running one stays.
  QFile broken(core->configPath());
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
  broken.write("{\"proxies\": [");
  broken.close();
  const HttpAnswer refused = api.put(QStringLiteral("/configs?force=true"), reloadBody);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.json()["message"].is_string());
  EXPECT_EQ(api.put(QStringLiteral("/configs?force=true"), {{"path", "relative/config.yaml"}}).status, 400);
  proxies = api.get(QStringLiteral("/proxies")).json()["proxies"];
  EXPECT_TRUE(proxies.contains("C"));
  EXPECT_EQ(proxies["Proxy"]["now"], "B");

  // A document without the chosen member falls back to the first one.
  c["proxies"] = {socksProxy("A", socks.listenPort()), socksProxy("C", socks.listenPort())};
  c["proxy-groups"][0]["proxies"] = {"A", "C"};
  core->writeConfig(c);
  ASSERT_EQ(api.put(QStringLiteral("/configs?force=true"), reloadBody).status, 204);
  EXPECT_EQ(api.get(QStringLiteral("/proxies")).json()["proxies"]["Proxy"]["now"], "A");
}

// The rule list of the loaded document, in its order and named as the real
// core names it, follows every accepted reload and survives a refused one.
TEST_F(CoreProgramTest, RulesListTheLoadedDocumentAndFollowReloads) {
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {socksProxy("A", 1080)};
  c["rules"] = {"DOMAIN-SUFFIX,Example.COM,A", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                "PROCESS-NAME,Firefox,REJECT", "AND,((NETWORK,udp),(DST-PORT,443)),REJECT", "MATCH,DIRECT"};
  auto core = start(c);
  Controller api(p.controller, "s3cret");
  const auto entry = [](const char* type, const char* payload, const char* proxy) {
    return Json{{"type", type}, {"payload", payload}, {"proxy", proxy}, {"size", -1}};
  };
  const Json loaded =
      Json::array({entry("DomainSuffix", "example.com", "A"), entry("IPCIDR", "10.0.0.0/8", "DIRECT"),
                   entry("ProcessName", "Firefox", "REJECT"),
                   entry("AND", "((NETWORK,udp),(DST-PORT,443))", "REJECT"), entry("Match", "", "DIRECT")});
  EXPECT_EQ(api.get(QStringLiteral("/rules")).json(), Json({{"rules", loaded}}));
  EXPECT_EQ(Controller(p.controller).get(QStringLiteral("/rules")).status, 401);
  EXPECT_EQ(api.put(QStringLiteral("/rules"), Json::object()).status, 405);

  c["rules"] = {"PROCESS-PATH,/opt/App Dir/app,A", "MATCH,A"};
  core->writeConfig(c);
  const Json reloadBody = {{"path", core->configPath().toStdString()}};
  ASSERT_EQ(api.put(QStringLiteral("/configs?force=true"), reloadBody).status, 204);
  const Json reloaded = Json::array({entry("ProcessPath", "/opt/App Dir/app", "A"), entry("Match", "", "A")});
  EXPECT_EQ(api.get(QStringLiteral("/rules")).json()["rules"], reloaded);

  c["rules"] = {"MATCH,Missing"};
  core->writeConfig(c);
  EXPECT_EQ(api.put(QStringLiteral("/configs?force=true"), reloadBody).status, 400);
  EXPECT_EQ(api.get(QStringLiteral("/rules")).json()["rules"], reloaded)
      << "a refused document changes nothing";
}

// ---- delay tests ----

TEST_F(CoreProgramTest, DelayReallyFetchesThroughTheUpstreamOverHttpAndHttps) {
  const TestPki pki = makeTestPki(QLatin1String(kProbeHost));
  QTemporaryDir dir;
  QFile ca(dir.filePath(QStringLiteral("ca.pem")));
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  ca.write(pki.caPem);
  ca.close();
  HttpTestServer plain;
  HttpTestServer tls(&pki);
  UpstreamProxy socks(UpstreamProxy::Kind::Socks5);
  UpstreamProxy http(UpstreamProxy::Kind::HttpConnect);
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {socksProxy("up-socks", socks.listenPort()), httpProxy("up-http", http.listenPort())};
  c["proxy-groups"] = {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"up-socks", "up-http"}}}};
  auto core = start(c, env({{"ZELK_STANDIN_CA", ca.fileName()}}));
  Controller api(p.controller, "s3cret");
  const struct {
    const char* name;
    const char* outbound;
    HttpTestServer* server;
    const char* scheme;
  } rows[] = {{"http via socks5", "up-socks", &plain, "http"},
              {"https via socks5", "up-socks", &tls, "https"},
              {"http via http", "up-http", &plain, "http"},
              {"https via http", "up-http", &tls, "https"},
              {"group follows its choice", "Proxy", &tls, "https"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int served = row.server->requests();
    const HttpAnswer a = api.get(delayPath(QLatin1String(row.outbound),
                                           probeUrl(row.server->listenPort(), "/generate_204", row.scheme)));
    EXPECT_EQ(a.status, 200) << a.body.toStdString() << core->output().toStdString();
    EXPECT_GE(a.json()["delay"].get<int>(), 1);
    EXPECT_EQ(row.server->requests(), served + 1);
  }
  // The result lands in the proxy's history.
  EXPECT_FALSE(api.get(QStringLiteral("/proxies/up-socks")).json()["history"].empty());
}

TEST_F(CoreProgramTest, DelayFailuresAnswerAsTheRealCore) {
  SilentServer silent;
  HttpTestServer origin;
  const quint16 closedPort = freePort();
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {{{"name", "V"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"port", 443}, {"uuid", "u"}},
                  socksProxy("dead", closedPort)};
  c["proxy-groups"] = {
      {{"name", "Grp"}, {"type", "url-test"}, {"proxies", {"V", "dead"}}, {"url", "http://x/"}}};
  auto core = start(c);
  Controller api(p.controller, "s3cret");
  const QString silentUrl = QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort());
  const QString okUrl = QStringLiteral("http://127.0.0.1:%1/204").arg(origin.listenPort());
  const struct {
    const char* name;
    QString path;
    int status;
    const char* message;
  } rows[] = {
      {"unknown proxy", delayPath(QStringLiteral("Nope"), okUrl), 404, "Resource not found"},
      {"type this core cannot dial", delayPath(QStringLiteral("V"), okUrl), 503,
       "An error occurred in the delay test"},
      {"upstream refuses", delayPath(QStringLiteral("dead"), okUrl), 503,
       "An error occurred in the delay test"},
      {"no answer in time", delayPath(QStringLiteral("DIRECT"), silentUrl, 300), 504, "Timeout"},
      {"time-out out of range", delayPath(QStringLiteral("DIRECT"), okUrl, 40000), 400, "Body invalid"},
      {"group with no working member", delayPath(QStringLiteral("Grp"), okUrl, 2000, "group"), 504,
       "get delay: all proxies timeout"},
      {"unknown group", delayPath(QStringLiteral("Nope"), okUrl, 2000, "group"), 404, "Resource not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpAnswer a = api.get(row.path);
    EXPECT_EQ(a.status, row.status) << a.body.toStdString();
    EXPECT_EQ(a.json()["message"], row.message);
  }
  EXPECT_TRUE(core->output().contains(QStringLiteral("not supported by this core")));
}

TEST_F(CoreProgramTest, DelayFailSwitchFailsEveryDelay) {
  HttpTestServer origin;
  Ports p;
  auto core =
      start(baseConfig(p), env({{"ZELK_STANDIN_FAULTS", QStringLiteral("delay-fail,no-zelk-traffic")}}));
  Controller api(p.controller, "s3cret");
  EXPECT_EQ(api.get(delayPath(QStringLiteral("DIRECT"),
                              QStringLiteral("http://127.0.0.1:%1/204").arg(origin.listenPort())))
                .status,
            503);
  EXPECT_EQ(origin.requests(), 0);
  EXPECT_FALSE(api.get(QStringLiteral("/connections")).json().contains("zelkTraffic"));
}

TEST_F(CoreProgramTest, HostMapLetsDirectReachTestNames) {
  HttpTestServer origin;
  Ports p;
  const QString url = probeUrl(origin.listenPort(), "/generate_204");
  {
    auto core = start(baseConfig(p), env({{"ZELK_STANDIN_HOSTS", QStringLiteral("probe.test=127.0.0.1")}}));
    EXPECT_EQ(Controller(p.controller, "s3cret").get(delayPath(QStringLiteral("DIRECT"), url)).status, 200);
  }
  Ports q;
  auto unmapped = start(baseConfig(q));
  // Without the map the name is unknown (a slow system resolver may make it a time-out).
  const int status = Controller(q.controller, "s3cret").get(delayPath(QStringLiteral("DIRECT"), url)).status;
  EXPECT_TRUE(status == 503 || status == 504) << status;
  EXPECT_EQ(origin.requests(), 1);
}

// Answers every connection on one address with a line of its own.
class MarkedOrigin : public QTcpServer {
 public:
  MarkedOrigin(const QHostAddress& address, quint16 port, QByteArray marker) : m_marker(std::move(marker)) {
    listen(address, port);
  }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_marker.size()) +
                  "\r\nConnection: close\r\n\r\n" + m_marker);
    socket->disconnectFromHost();
  }

 private:
  QByteArray m_marker;
};

// A name the rules looked up goes out to the address they judged, never to
// a second answer for it: a name whose records turn to a refused address
// between two lookups does not reach that address.
TEST_F(CoreProgramTest, DirectDialsTheAddressTheRulesSaw) {
  MarkedOrigin judged(QHostAddress(QStringLiteral("127.0.0.2")), 0, "JUDGED");
  ASSERT_TRUE(judged.isListening());
  MarkedOrigin refused(QHostAddress::LocalHost, judged.serverPort(), "REFUSED");
  ASSERT_TRUE(refused.isListening()) << "the port is taken on 127.0.0.1";
  Ports p;
  Json c = baseConfig(p);
  c["rules"] = {"IP-CIDR,127.0.0.1/32,REJECT", "MATCH,DIRECT"};
  auto core = start(c, env({{"ZELK_STANDIN_HOSTS", QStringLiteral("turning.test=127.0.0.2|127.0.0.1")}}));
  const QByteArray answer =
      fetchViaConnect(p.mixed, QStringLiteral("turning.test"), judged.serverPort(), "/");
  EXPECT_TRUE(answer.endsWith("JUDGED")) << answer.toStdString();
}

TEST_F(CoreProgramTest, TenKeepAliveClientsRunDelayTestsInParallel) {
  HttpTestServer origin;
  Ports p;
  auto core = start(baseConfig(p, ""));  // a probe core has no secret
  const QByteArray request =
      "GET " +
      delayPath(QStringLiteral("DIRECT"), QStringLiteral("http://127.0.0.1:%1/204").arg(origin.listenPort()))
          .toUtf8() +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<QTcpSocket>> clients;
  std::vector<QByteArray> received(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<QTcpSocket>());
    clients.back()->connectToHost(QHostAddress::LocalHost, p.controller);
  }
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(clients.begin(), clients.end(),
                       [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
  }));
  // Two requests back to back on every connection, all connections at once.
  for (auto& s : clients) s->write(request + request);
  ASSERT_TRUE(waitUntil([&] {
    bool all = true;
    for (int i = 0; i < kClients; ++i) {
      received[i] += clients[i]->readAll();
      all = all && received[i].count("{\"delay\":") == 2;
    }
    return all;
  })) << received[0].toStdString();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(received[i].count("HTTP/1.1 200 OK"), 2);
    EXPECT_EQ(clients[i]->state(), QAbstractSocket::ConnectedState) << "kept alive";
  }
  EXPECT_EQ(origin.requests(), 2 * kClients);
}

TEST_F(CoreProgramTest, GroupsPickTheirMemberFromDelayResults) {
  HttpTestServer origin;
  UpstreamProxy socks(UpstreamProxy::Kind::Socks5);
  const quint16 closedPort = freePort();
  Ports p;
  Json c = baseConfig(p);
  c["proxies"] = {socksProxy("dead", closedPort), socksProxy("good", socks.listenPort())};
  const std::string url =
      "http://" + std::string(kProbeHost) + ":" + std::to_string(origin.listenPort()) + "/204";
  c["proxy-groups"] = {
      {{"name", "Auto"},
       {"type", "url-test"},
       {"proxies", {"dead", "good"}},
       {"url", url},
       {"tolerance", 50}},
      {{"name", "Fallback"}, {"type", "fallback"}, {"proxies", {"dead", "good"}}, {"url", url}},
      {{"name", "Balance"},
       {"type", "load-balance"},
       {"proxies", {"dead", "good"}},
       {"url", url},
       {"strategy", "consistent-hashing"}}};
  auto core = start(c);
  Controller api(p.controller, "s3cret");
  Json proxies = api.get(QStringLiteral("/proxies")).json()["proxies"];
  EXPECT_EQ(proxies["Auto"]["now"], "dead") << "the first member before any test";
  EXPECT_EQ(proxies["Fallback"]["now"], "dead");
  EXPECT_FALSE(proxies["Balance"].contains("now"));

  const HttpAnswer results =
      api.get(delayPath(QStringLiteral("Auto"), QString::fromStdString(url), 3000, "group"));
  ASSERT_EQ(results.status, 200) << results.body.toStdString();
  EXPECT_EQ(results.json().size(), 1u) << "successes only";
  EXPECT_GE(results.json()["good"].get<int>(), 1);
  proxies = api.get(QStringLiteral("/proxies")).json()["proxies"];
  EXPECT_EQ(proxies["Auto"]["now"], "good");
  EXPECT_EQ(proxies["Fallback"]["now"], "good") << "the first member still alive";
  // Load-balance skips the member that failed: every host lands on the live one.
  EXPECT_EQ(api.get(delayPath(QStringLiteral("Balance"), QString::fromStdString(url))).status, 200);
}

TEST_F(CoreProgramTest, DialerProxyChainsThroughTheInnerProxyFirst) {
  HttpTestServer origin;
  UpstreamProxy inner(UpstreamProxy::Kind::Socks5);
  UpstreamProxy outer(UpstreamProxy::Kind::HttpConnect);
  Ports p;
  Json c = baseConfig(p);
  Json front = httpProxy("outer", outer.listenPort());
  front["dialer-proxy"] = "inner";
  c["proxies"] = {socksProxy("inner", inner.listenPort()), front};
  c["proxy-groups"] = {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"outer"}}}};
  c["rules"] = {"MATCH,Proxy"};
  auto core = start(c);
  Controller api(p.controller, "s3cret");
  const HttpAnswer a = api.get(delayPath(QStringLiteral("Proxy"), probeUrl(origin.listenPort())));
  ASSERT_EQ(a.status, 200) << a.body.toStdString();
  EXPECT_EQ(inner.requestedTargets(), QStringList{QStringLiteral("127.0.0.1:%1").arg(outer.listenPort())});
  EXPECT_EQ(outer.requestedTargets(),
            QStringList{QStringLiteral("%1:%2").arg(QLatin1String(kProbeHost)).arg(origin.listenPort())});
  // Traffic takes the same chain and is counted on the leaf.
  const QByteArray answer =
      fetchViaConnect(p.mixed, QLatin1String(kProbeHost), origin.listenPort(), "/bytes/100");
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
  EXPECT_TRUE(waitUntil([&] {
    return api.get(QStringLiteral("/connections"))
               .json()["zelkTraffic"]["outbounds"]["outer"]["download"]
               .get<quint64>() >= 100;
  }));
}

TEST_F(CoreProgramTest, RulesAndFixedListenersRouteEachConnection) {
  HttpTestServer origin;
  UpstreamProxy socks(UpstreamProxy::Kind::Socks5);
  Ports p;
  const quint16 mapPort = freePort();
  const quint16 speedPort = freePort();
  Json c = baseConfig(p);
  c["listeners"] = {{{"name", "zelk-map-source"},
                     {"type", "http"},
                     {"listen", "127.0.0.1"},
                     {"port", mapPort},
                     {"proxy", "DIRECT"},
                     {"users", Json::array()}},
                    {{"name", "zelk-speed-test"},
                     {"type", "http"},
                     {"listen", "127.0.0.1"},
                     {"port", speedPort},
                     {"proxy", "Proxy"},
                     {"users", Json::array()}}};
  c["proxies"] = {socksProxy("up", socks.listenPort())};
  c["proxy-groups"] = {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"up"}}}};
  c["rules"] = {"PROCESS-NAME,mihomo,REJECT",
                "GEOSITE,private,REJECT",
                "GEOSITE,cn,REJECT",
                "DOMAIN-SUFFIX,blocked.test,REJECT",
                "AND,((DOMAIN-KEYWORD,probe),(DST-PORT,1-65535)),Proxy",
                "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
                "MATCH,REJECT"};
  auto core = start(c);
  const struct {
    const char* name;
    quint16 via;
    QString host;
    QByteArray expectStart;  // the CONNECT refusal, or the origin's answer through the tunnel
    int upstreamHops;        // requests the socks upstream saw so far
  } rows[] = {
      {"suffix rule rejects", p.mixed, QStringLiteral("a.blocked.test"), "HTTP/1.1 403", 0},
      {"private names match GEOSITE,private", p.mixed, QStringLiteral("printer.local"), "HTTP/1.1 403", 0},
      {"AND rule proxies the test host", p.mixed, QLatin1String(kProbeHost), "HTTP/1.1 204", 1},
      {"private address literal matches GEOSITE,private", p.mixed, QStringLiteral("127.0.0.1"),
       "HTTP/1.1 403", 1},
      {"map-source listener is always DIRECT", mapPort, QStringLiteral("127.0.0.1"), "HTTP/1.1 204", 1},
      {"speed-test listener always uses Proxy", speedPort, QStringLiteral("127.0.0.1"), "HTTP/1.1 204", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray answer = fetchViaConnect(row.via, row.host, origin.listenPort(), "/204");
    EXPECT_TRUE(answer.startsWith(row.expectStart)) << answer.toStdString();
    EXPECT_EQ(socks.requestedTargets().size(), row.upstreamHops);
  }
}

TEST_F(CoreProgramTest, TestSwitchesDriveTheFailurePaths) {
  Ports p;
  QTemporaryDir dir;
  const QString startLog = dir.filePath(QStringLiteral("starts.log"));
  {
    auto core = start(
        baseConfig(p),
        env({{"ZELK_STANDIN_FAULTS", QStringLiteral("stream-limit,garbage-traffic,start-log=") + startLog}}));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("too many open streams"), 5000));
    const QByteArray stream = exchange(
        p.controller, "GET /traffic HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", "\"down\"", 5000);
    EXPECT_TRUE(stream.contains("this is not json")) << stream.toStdString();
    QFile log(startLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("-f " + core->configPath().toUtf8()));
  }
  const struct {
    const char* faults;
    int exitCode;
    bool printsSomething;
  } exits[] = {{"exit-at-start", 1, false}, {"exit-at-start=3", 3, false}, {"exit-at-start-loud=2", 2, true}};
  for (const auto& row : exits) {
    SCOPED_TRACE(row.faults);
    CoreProcess core(baseConfig(p), env({{"ZELK_STANDIN_FAULTS", QString::fromLatin1(row.faults)}}));
    ASSERT_TRUE(core.waitForExit(20000));
    EXPECT_EQ(core.process().exitCode(), row.exitCode);
    EXPECT_EQ(!core.output().isEmpty(), row.printsSomething) << core.output().toStdString();
  }
}

TEST_F(CoreProgramTest, IgnoreSigtermSwitchSaysSoAndKeepsServing) {
  // It says so when the signal comes and goes on serving; only a kill ends
  // it (the harness kills on destruction).
  Ports p;
  auto stubborn = start(baseConfig(p), env({{"ZELK_STANDIN_FAULTS", QStringLiteral("ignore-sigterm")}}));
  stubborn->process().terminate();
  ASSERT_TRUE(stubborn->waitForLine(QStringLiteral("standin: SIGTERM ignored")));
  EXPECT_EQ(Controller(p.controller, "s3cret").get(QStringLiteral("/version")).status, 200);
  EXPECT_EQ(stubborn->process().state(), QProcess::Running);
}

// ---- listeners of their own with accounts ----

// Socks and http listeners check their own accounts, and at log level info
// every relayed connection is named with its listener, as the real core does
// (a deployed server's stand-in shows in its log what it carried).
TEST_F(CoreProgramTest, ListenersCheckTheirAccountsAndNameEachConnection) {
  HttpTestServer origin;
  const quint16 socksPort = freePort();
  const quint16 httpPort = freePort();
  const quint16 target = origin.listenPort();
  const QByteArray socksTarget = QByteArray("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                 QByteArray(1, char(target >> 8)) + QByteArray(1, char(target & 0xff));
  const QByteArray connect = "CONNECT 127.0.0.1:" + QByteArray::number(target) + " HTTP/1.1\r\n";
  const struct {
    const char* name;
    quint16 port;
    QByteArray send;
    QByteArray expectStart;
    bool relayed;
  } rows[] = {
      {"socks with the account", socksPort, QByteArray("\x05\x01\x02\x01\x02su\x02sp", 10) + socksTarget,
       QByteArray("\x05\x02\x01\x00\x05\x00", 6), true},
      {"socks with the http listener's account", socksPort,
       QByteArray("\x05\x01\x02\x01\x02hu\x02hp", 10) + socksTarget, QByteArray("\x05\x02\x01\x01", 4),
       false},
      {"http with the account", httpPort,
       connect + "Proxy-Authorization: Basic " + QByteArray("hu:hp").toBase64() + "\r\n\r\n", "HTTP/1.1 200",
       true},
      {"http without credentials", httpPort, connect + "\r\n", "HTTP/1.1 407", false},
  };
  for (const char* level : {"info", "warning"}) {
    SCOPED_TRACE(level);
    Ports p;
    Json c = baseConfig(p);
    c["log-level"] = level;
    c["listeners"] = {{{"name", "s-in"},
                       {"type", "socks"},
                       {"listen", "127.0.0.1"},
                       {"port", socksPort},
                       {"users", {{{"username", "su"}, {"password", "sp"}}}}},
                      {{"name", "h-in"},
                       {"type", "http"},
                       {"listen", "127.0.0.1"},
                       {"port", httpPort},
                       {"users", {{{"username", "hu"}, {"password", "hp"}}}}}};
    auto core = start(c);
    ASSERT_TRUE(core->waitForLine(QStringLiteral("HTTP[h-in] proxy listening at:")))
        << core->output().toStdString();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const QByteArray got = exchange(row.port, row.send, row.expectStart, 3000);
      EXPECT_TRUE(got.startsWith(row.expectStart)) << got.toHex().toStdString();
    }
    const QString destination = QStringLiteral(" --> 127.0.0.1:%1 match Match using DIRECT").arg(target);
    const bool named = std::string(level) == "info";
    if (named) {
      EXPECT_TRUE(core->waitForLine(QStringLiteral("[TCP] [s-in] 127.0.0.1:"), 3000))
          << core->output().toStdString();
      EXPECT_TRUE(core->waitForLine(QStringLiteral("[TCP] [h-in] 127.0.0.1:"), 3000))
          << core->output().toStdString();
    }
    EXPECT_EQ(core->output().count(destination), named ? 2 : 0) << core->output().toStdString();
  }
}

// ---- probe core with a password-protected mixed port ----

TEST_F(CoreProgramTest, ProbeCoreMixedPortRequiresTheCredentials) {
  HttpTestServer origin;
  Ports p;
  Json c = baseConfig(p, "");
  c["authentication"] = {"zelk:pw-123"};
  c["rules"] = {"MATCH,DIRECT"};
  auto core = start(c);
  const QByteArray target = "127.0.0.1:" + QByteArray::number(origin.listenPort());
  const QByteArray socksTarget = QByteArray("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                 QByteArray(1, char(origin.listenPort() >> 8)) +
                                 QByteArray(1, char(origin.listenPort() & 0xff));
  const struct {
    const char* name;
    QByteArray send;
    QByteArray expectStart;
  } rows[] = {
      {"CONNECT without credentials", "CONNECT " + target + " HTTP/1.1\r\n\r\n", "HTTP/1.1 407"},
      {"CONNECT with a wrong password",
       "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: Basic " + QByteArray("zelk:nope").toBase64() +
           "\r\n\r\n",
       "HTTP/1.1 407"},
      {"CONNECT with the credentials",
       "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: Basic " +
           QByteArray("zelk:pw-123").toBase64() + "\r\n\r\n",
       "HTTP/1.1 200"},
      {"SOCKS5 offering no authentication", QByteArray("\x05\x01\x00", 3), QByteArray("\x05\xff", 2)},
      {"SOCKS5 with a wrong password", QByteArray("\x05\x01\x02\x01\x04zelk\x04nope", 14),
       QByteArray("\x05\x02\x01\x01", 4)},
      {"SOCKS5 with the credentials", QByteArray("\x05\x01\x02\x01\x04zelk\x06pw-123", 16) + socksTarget,
       QByteArray("\x05\x02\x01\x00\x05\x00", 6)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray got = exchange(p.mixed, row.send, row.expectStart, 3000);
    EXPECT_TRUE(got.startsWith(row.expectStart)) << got.toHex().toStdString();
  }
  // The IP lookup's way in: CONNECT :443-style with Basic credentials, then bytes flow.
  EXPECT_TRUE(
      fetchViaConnect(p.mixed, QStringLiteral("127.0.0.1"), origin.listenPort(), "/204", "zelk:pw-123")
          .startsWith("HTTP/1.1 204"));
}

// ---- bad input ----

TEST_F(CoreProgramTest, MalformedInputGetsClearAnswersAndTheCoreKeepsServing) {
  Ports p;
  auto core = start(baseConfig(p));
  const QByteArray huge = "GET /version HTTP/1.1\r\nX-Big: " + QByteArray(100 * 1024, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    bool toController;
    QByteArray send;
    QByteArray expectStart;  // empty: the core just closes
  } rows[] = {
      {"controller: not HTTP", true, "\x16\x03\x01garbage\r\n\r\n", "HTTP/1.1 400"},
      {"controller: huge header", true, huge, "HTTP/1.1 431"},
      {"controller: chunked body", true, "PUT /configs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411"},
      {"controller: bad JSON body", true,
       "PUT /proxies/x HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 3\r\n\r\n{{{",
       "HTTP/1.1 404"},
      {"mixed: origin-form request", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"mixed: huge header", false, huge, "HTTP/1.1 431"},
      {"mixed: CONNECT without port", false, "CONNECT example HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"mixed: SOCKS5 UDP ASSOCIATE", false,
       QByteArray("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13),
       QByteArray("\x05\x00\x05\x07", 4)},
      {"mixed: SOCKS5 bad address type", false, QByteArray("\x05\x01\x00\x05\x01\x00\x09\x00\x00", 9),
       QByteArray("\x05\x00\x05\x08", 4)},
      {"mixed: SOCKS5 with no methods", false, QByteArray("\x05\x00", 2), {}},
      {"mixed: SOCKS4", false, QByteArray("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), {}},
      {"mixed: SOCKS5 host that is not UTF-8", false,
       QByteArray("\x05\x01\x00\x05\x01\x00\x03\x06\xff\xfe\xc3.\x01x\x00\x01", 16),
       QByteArray("\x05\x00\x05", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray got =
        exchange(row.toController ? p.controller : p.mixed, row.send, row.expectStart, 5000);
    EXPECT_TRUE(got.startsWith(row.expectStart)) << got.left(80).toHex().toStdString();
    if (row.expectStart.isEmpty()) {
      EXPECT_TRUE(got.isEmpty());
    }
  }
  // A client that never finishes its request does not block others.
  QTcpSocket slow;
  slow.connectToHost(QHostAddress::LocalHost, p.controller);
  ASSERT_TRUE(slow.waitForConnected(3000));
  slow.write("GET /version HTTP/1.1\r\nHost:");
  EXPECT_EQ(Controller(p.controller, "s3cret").get(QStringLiteral("/version")).status, 200);
  EXPECT_EQ(core->process().state(), QProcess::Running);
  // The app reads the core's output as strict UTF-8, whatever clients sent.
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString decoded = utf8(core->rawOutput());
  EXPECT_FALSE(utf8.hasError());
  EXPECT_TRUE(decoded.contains(QStringLiteral("\\xff\\xfe\\xc3."))) << decoded.toStdString();
}

}  // namespace
}  // namespace zelk::test
