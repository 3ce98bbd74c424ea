#include <memory>
#include <optional>

#include <QDir>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/api/api_client.h"
#include "core/api/maker_api_origin.h"
#include "core/base/fake_clock.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::LocalHttpServer;

struct Fixture {
  explicit Fixture(QString origin, std::optional<QString> token = std::nullopt,
                   Clock& clock = Clock::system())
      : client([origin] { return origin; },
               [token]() -> QCoro::Task<std::optional<QString>> { co_return token; },
               [this] { ++unauthorized; }, clock) {}
  int unauthorized = 0;
  ApiClient client;
};

// Runs a call and returns its ApiException (or fails the test when it succeeds).
ApiException failureOf(QCoro::Task<ApiJson> task) {
  try {
    const ApiJson value = test::await(std::move(task));
    ADD_FAILURE() << "expected an ApiException, got " << value.dump();
  } catch (const ApiException& e) {
    return e;
  }
  return ApiException(0, QString());
}

TEST(ApiClientTest, EnvelopeAndErrorTable) {
  const std::string big(ApiClient::kMaxBodyBytes + 10, 'x');
  struct Case {
    const char* name;
    int status;
    QByteArray contentType;
    QByteArray body;
    ApiExpect expect;
    std::optional<std::string> data;  // the returned data as JSON text, when the call succeeds
    int code;
    QString message;
    std::optional<int> statusCode;
    bool unauthorized;
  };
  const Case cases[] = {
      {"success unwraps data",
       200,
       "application/json",
       R"({"code":0,"message":"ok","data":{"a":1}})",
       {ApiKind::Object},
       R"({"a":1})",
       0,
       {},
       {},
       false},
      {"absent data where absent is allowed",
       200,
       "application/json",
       R"({"code":0})",
       {ApiKind::Object, true},
       "null",
       0,
       {},
       {},
       false},
      {"code 1001 without message signs out",
       200,
       "application/json",
       R"({"code":1001,"message":""})",
       {ApiKind::Object},
       {},
       1001,
       QStringLiteral("请求失败 (1001)"),
       200,
       true},
      {"401 with envelope signs out",
       401,
       "application/json",
       R"({"code":40101,"message":"expired"})",
       {ApiKind::Object},
       {},
       40101,
       QStringLiteral("expired"),
       401,
       true},
      {"message without code",
       200,
       "application/json",
       R"({"message":"nope"})",
       {ApiKind::Object},
       {},
       -1,
       QStringLiteral("nope"),
       200,
       false},
      {"non-zero code without message",
       200,
       "application/json",
       R"({"code":5})",
       {ApiKind::Object},
       {},
       5,
       QStringLiteral("请求失败 (5)"),
       200,
       false},
      {"fractional code is truncated",
       200,
       "application/json",
       R"({"code":7.9,"message":"m"})",
       {ApiKind::Object},
       {},
       7,
       QStringLiteral("m"),
       200,
       false},
      {"code as text counts as missing",
       200,
       "application/json",
       R"({"code":"0","data":{}})",
       {ApiKind::Object},
       {},
       -1,
       QStringLiteral("请求失败 (-1)"),
       200,
       false},
      {"503 html page",
       503,
       "text/html",
       "<html>down</html>",
       {ApiKind::Object},
       {},
       503,
       QStringLiteral("HTTP 503"),
       503,
       false},
      {"500 with error envelope",
       500,
       "application/json",
       R"({"code":77,"message":"boom"})",
       {ApiKind::Object},
       {},
       77,
       QStringLiteral("boom"),
       500,
       false},
      {"500 with zero code envelope",
       500,
       "application/json",
       R"({"code":0,"data":{}})",
       {ApiKind::Object},
       {},
       500,
       QStringLiteral("HTTP 500"),
       500,
       false},
      {"list where an object is expected",
       200,
       "application/json",
       R"({"code":0,"data":[1]})",
       {ApiKind::Object},
       {},
       -2,
       QStringLiteral("响应数据类型不匹配：期望 object，实际 array"),
       200,
       false},
      {"4xx without envelope fails the kind check",
       404,
       "text/html",
       "<h1>Not Found</h1>",
       {ApiKind::Object},
       {},
       -2,
       QStringLiteral("响应数据类型不匹配：期望 object，实际 string"),
       404,
       false},
      {"401 without envelope signs out",
       401,
       "text/plain",
       "no",
       {ApiKind::Object},
       {},
       -2,
       QStringLiteral("响应数据类型不匹配：期望 object，实际 string"),
       401,
       true},
      {"broken json",
       200,
       "application/json",
       R"({"code":0,)",
       {ApiKind::Object},
       {},
       -2,
       QStringLiteral("响应数据类型不匹配：期望 object，实际 string"),
       200,
       false},
      {"empty body",
       200,
       "application/json",
       "",
       {ApiKind::Object},
       {},
       -2,
       QStringLiteral("响应数据类型不匹配：期望 object，实际 null"),
       200,
       false},
      {"huge body",
       200,
       "application/json",
       QByteArray::fromStdString(big),
       {ApiKind::Object},
       {},
       -1,
       QStringLiteral("Response larger than 4194304 bytes"),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server(
        [&](const auto&) { return LocalHttpServer::response(c.status, c.body, c.contentType); });
    Fixture f(server.origin());
    if (c.data) {
      const ApiJson value = test::await(f.client.get(QStringLiteral("/client/promotions"), {}, c.expect));
      EXPECT_EQ(value.dump(), *c.data);
    } else {
      const ApiException e = failureOf(f.client.get(QStringLiteral("/client/promotions"), {}, c.expect));
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.statusCode(), c.statusCode);
    }
    EXPECT_EQ(f.unauthorized, c.unauthorized ? 1 : 0);
  }
}

TEST(ApiClientTest, SendsItsHeadersAndQueryAndUnwrapsPost) {
  LocalHttpServer server(
      [](const auto&) { return LocalHttpServer::response(200, R"({"code":0,"data":true})"); });
  Fixture f(server.origin(), QStringLiteral("tok"));
  test::await(f.client.get(QStringLiteral("/client/promotions"),
                           {{QStringLiteral("platform"), QStringLiteral("linux")},
                            {QStringLiteral("locale"), QStringLiteral("zh")}},
                           {ApiKind::Boolean}));
  const ApiJson posted = test::await(f.client.post(QStringLiteral("/client/free-subscriptions/imports"),
                                                   ApiJson{{"n", 1}}, {ApiKind::Boolean}));
  EXPECT_EQ(posted, true);
  ASSERT_EQ(server.requests().size(), 2);
  const auto& get = server.requests()[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/client/promotions?platform=linux&locale=zh");
  EXPECT_EQ(get.header("user-agent"), f.client.userAgent().toUtf8());
  EXPECT_EQ(get.header("accept"), "application/json");
  EXPECT_EQ(get.header("authorization"), "Bearer tok");
  const auto& post = server.requests()[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.body, R"({"n":1})");
}

TEST(ApiClientTest, ExtraHeadersJoinTheRequestButNeverReplaceAuthorization) {
  LocalHttpServer server(
      [](const auto&) { return LocalHttpServer::response(200, R"({"code":0,"data":{}})"); });
  ApiRequestOptions options;
  options.headers = {{"Cache-Control", "no-cache"}, {"authorization", "Bearer forged"}};
  for (const char* path : {"/client/check-update", "/client/promotions"}) {
    Fixture f(server.origin(), QStringLiteral("tok"));
    test::await(f.client.get(QString::fromLatin1(path), {}, {ApiKind::Object}, options));
  }
  ASSERT_EQ(server.requests().size(), 2);
  EXPECT_EQ(server.requests()[0].header("cache-control"), "no-cache");
  EXPECT_FALSE(server.requests()[0].hasHeader("authorization"));
  EXPECT_EQ(server.requests()[1].header("cache-control"), "no-cache");
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer tok");
}

TEST(ApiClientTest, PublicPathsAndEmptyTokensCarryNoAuthorization) {
  struct Case {
    const char* path;
    std::optional<QString> token;
  };
  const Case cases[] = {
      {"/client/check-update", QStringLiteral("tok")},
      {"/auth/send-code", QStringLiteral("tok")},
      {"/auth/verify-code", QStringLiteral("tok")},
      {"/auth/login", QStringLiteral("tok")},
      {"/auth/register", QStringLiteral("tok")},
      {"/auth/qr/create", QStringLiteral("tok")},
      {"/auth/qr/status", QStringLiteral("tok")},
      {"/auth/qr/exchange", QStringLiteral("tok")},
      {"/client/promotions", QString()},
      {"/client/promotions", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LocalHttpServer server(
        [](const auto&) { return LocalHttpServer::response(200, R"({"code":0,"data":{}})"); });
    Fixture f(server.origin(), c.token);
    test::await(f.client.get(QString::fromLatin1(c.path), {}, {ApiKind::Object}));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(server.requests()[0].hasHeader("authorization"));
  }
}

TEST(ApiClientTest, UnconfiguredOrInvalidOriginFailsWithoutSending) {
  LocalHttpServer server(
      [](const auto&) { return LocalHttpServer::response(200, R"({"code":0,"data":{}})"); });
  struct Case {
    QString origin;
    QString message;
  };
  const Case cases[] = {
      {QString(), QStringLiteral("服务地址未配置")},
      {QStringLiteral("  "), QStringLiteral("服务地址未配置")},
      {QStringLiteral("http://example.org"), QStringLiteral("服务地址无效")},
      {server.origin() + QStringLiteral("/api"), QStringLiteral("服务地址无效")},
      {QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()), QStringLiteral("服务地址无效")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.toStdString());
    Fixture f(c.origin);
    const ApiException e =
        failureOf(f.client.get(QStringLiteral("/client/promotions"), {}, {ApiKind::Object}));
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST(ApiClientTest, OriginRules) {
  struct Case {
    const char* text;
    MakerApiOrigin::Status status;
    const char* base;
  };
  using S = MakerApiOrigin::Status;
  const Case cases[] = {
      {"https://api.example.org", S::Valid, "https://api.example.org/api"},
      {" https://api.example.org/ ", S::Valid, "https://api.example.org/api"},
      {"https://api.example.org:8443", S::Valid, "https://api.example.org:8443/api"},
      {"http://127.0.0.1:9", S::Valid, "http://127.0.0.1:9/api"},
      {"http://[::1]:9", S::Valid, "http://[::1]:9/api"},
      {"http://localhost:9", S::Invalid, ""},
      {"http://10.0.0.1", S::Invalid, ""},
      {"https://user:pw@api.example.org", S::Invalid, ""},
      {"https://api.example.org/?q=1", S::Invalid, ""},
      {"api.example.org", S::Invalid, ""},
      {"", S::NotConfigured, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MakerApiOrigin origin = MakerApiOrigin::parse(QString::fromLatin1(c.text));
    EXPECT_EQ(origin.status, c.status);
    if (c.status == S::Valid) {
      EXPECT_EQ(origin.apiBase().toString(), QString::fromLatin1(c.base));
    }
  }
}

TEST(ApiClientTest, StalledServerTimesOutOnTheClock) {
  FakeClock clock;
  LocalHttpServer server;  // never answers
  Fixture f(server.origin(), std::nullopt, clock);
  auto result =
      SharedResult<ApiJson>::run(f.client.get(QStringLiteral("/client/promotions"), {}, {ApiKind::Object}));
  // The receive limit runs from the moment the client hears its request is
  // out; that cue comes from the network thread, after the server may have it.
  ASSERT_TRUE(test::waitUntil([&] { return clock.nextDueIn() == Millis(30'000); }));
  clock.advance(std::chrono::milliseconds(29'900));
  test::drainEvents();
  EXPECT_FALSE(result.isDone()) << "the receive limit is 30 s";
  clock.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(test::settle(result));
  try {
    result.get();
    FAIL();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), -4);
    EXPECT_EQ(e.message(), QStringLiteral("网络超时，请检查连接"));
  }
}

TEST(ApiClientTest, RefusedConnection) {
  quint16 port = 0;
  {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    port = closed.serverPort();
  }
  Fixture f(QStringLiteral("http://127.0.0.1:%1").arg(port));
  const ApiException e = failureOf(f.client.get(QStringLiteral("/x"), {}, {ApiKind::Object}));
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.message(), QStringLiteral("网络连接失败"));
  EXPECT_EQ(e.statusCode(), std::nullopt);
}

TEST(ApiClientTest, RedirectsStayOnTheOrigin) {
  LocalHttpServer elsewhere(
      [](const auto&) { return LocalHttpServer::response(200, R"({"code":0,"data":{}})"); });
  LocalHttpServer server;
  server.setHandler([&](const LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (r.target.startsWith("/api/same")) {
      return LocalHttpServer::response(302, "", "", "Location: /api/landed\r\n");
    }
    if (r.target.startsWith("/api/landed"))
      return LocalHttpServer::response(200, R"({"code":0,"data":{"ok":1}})");
    return LocalHttpServer::response(302, "", "", "Location: " + elsewhere.origin().toUtf8() + "/api/x\r\n");
  });
  Fixture f(server.origin());
  EXPECT_EQ(test::await(f.client.get(QStringLiteral("/same"), {}, {ApiKind::Object})).dump(), R"({"ok":1})");
  const ApiException e = failureOf(f.client.get(QStringLiteral("/away"), {}, {ApiKind::Object}));
  EXPECT_EQ(e.code(), -1);
  EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST(ApiClientTest, SelfSignedCertificateIsRejected) {
  QTemporaryDir dir;
  const QString key = dir.filePath(QStringLiteral("key.pem"));
  const QString cert = dir.filePath(QStringLiteral("cert.pem"));
  QProcess openssl;
  openssl.start(
      QStringLiteral("openssl"),
      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
       QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
  ASSERT_TRUE(openssl.waitForFinished(60'000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
  QFile keyFile(key), certFile(cert);
  ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
  tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
  QSslServer server;
  server.setSslConfiguration(tls);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int answered = 0;
  QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&answered, socket] {
        ++answered;
        socket->write(LocalHttpServer::response(200, R"({"code":0,"data":{}})"));
      });
    }
  });
  Fixture f(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()));
  const ApiException e = failureOf(f.client.get(QStringLiteral("/client/promotions"), {}, {ApiKind::Object}));
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.message(), QStringLiteral("证书校验失败"));
  EXPECT_EQ(answered, 0);
}

TEST(ApiClientTest, ClientGoneWhileWaitingCancels) {
  LocalHttpServer server;
  auto f = std::make_unique<Fixture>(server.origin());
  auto result = SharedResult<ApiJson>::run(f->client.get(QStringLiteral("/x"), {}, {ApiKind::Object}));
  while (server.requests().isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  f.reset();
  ASSERT_TRUE(test::settle(result));
  try {
    result.get();
    FAIL();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), -3);
  }
}

TEST(ApiClientTest, UserAgentTakesTheFirstWordOfTheSystemVersion) {
  EXPECT_EQ(ApiClient::buildUserAgent(QStringLiteral("1.0.454"), QStringLiteral("Windows"),
                                      QStringLiteral("\"Windows 10 Pro\" 10.0 (Build 19045)")),
            QStringLiteral("Zelk/1.0.454 (Windows; \"Windows)"));
  EXPECT_EQ(ApiClient::buildUserAgent(QStringLiteral("1.0.454"), QStringLiteral("Linux"),
                                      QStringLiteral("Linux 6.1.0-18-amd64 #1 SMP")),
            QStringLiteral("Zelk/1.0.454 (Linux; Linux)"));
}

}  // namespace
}  // namespace zelk
