#include <gtest/gtest.h>

#include <QUrlQuery>

#include "core/base/fake_clock.h"
#include "features/connect/services/outlet_geo_service.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using Request = test::LocalHttpServer::Request;
using Point = OutletGeoService::Point;

QByteArray json(const QByteArray& body) { return test::LocalHttpServer::response(200, body); }

// The run's loopback password, which the core's listeners ask for.
constexpr char kGeoLookupPassword[] = "loopback-secret";

QString pathOf(const Request& r) { return QString::fromLatin1(r.target.left(r.target.indexOf('?'))); }
QUrlQuery queryOf(const Request& r) {
  const qsizetype mark = r.target.indexOf('?');
  return QUrlQuery(mark < 0 ? QString() : QString::fromLatin1(r.target.mid(mark + 1)));
}

// The outside world on loopback: a geolocation service that places every
// address it is asked about (and the caller per listener), a resolver, a
// trace endpoint and an echo service. 203.0.113.x and 198.51.100.x stand for
// public addresses.
class GeoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    geo.setHandler([this](const Request& r) -> std::optional<QByteArray> {
      if (geoAnswer) return *geoAnswer;
      const QString path = pathOf(r);
      if (path == QLatin1String("/")) {
        // The caller's own address depends on the listener it came through.
        const QByteArray ip = r.header("x-listener") == "source" ? "198.51.100.20" : "198.51.100.10";
        return json(
            R"({"success":true,"ip":")" + ip +
            R"(","city":"Osaka","country_code":"JP","region_code":"27","latitude":34.7,"longitude":135.5})");
      }
      return json(
          R"({"success":true,"city":"Tokyo","country_code":"JP","region_code":"13","latitude":35.6,"longitude":139.7})");
    });
    doh.setHandler([this](const Request& r) -> std::optional<QByteArray> {
      const QUrlQuery q = queryOf(r);
      if (q.queryItemValue("type") != QLatin1String("A")) return json(R"({"Status":3})");
      return json(dohAnswers.value(q.queryItemValue("name"), R"({"Status":3})"));
    });
    trace.setHandler([this](const Request&) -> std::optional<QByteArray> {
      return test::LocalHttpServer::response(200, traceBody, "text/plain");
    });
    echo.setHandler(
        [](const Request&) -> std::optional<QByteArray> { return json(R"({"ip":"203.0.113.50"})"); });
    hosts = {QUrl(geo.origin()), QUrl(doh.origin()), QUrl(trace.origin()), QUrl(echo.origin())};
    makeService();
  }

  void makeService() {
    service = std::make_unique<OutletGeoService>(
        [this] { return hosts; }, clock, OutletGeoService::Limits{},
        [this](const QString& name) {
          systemLookups.append(name);
          return SharedResult<QList<QHostAddress>>::completed(systemAnswer);
        },
        QString::fromLatin1(kGeoLookupPassword));
  }

  Point await(QCoro::Task<Point> task) { return test::await(std::move(task)); }
  int geoRequests() const { return geo.requests().size(); }

  FakeClock clock;
  test::LocalHttpServer geo, doh, trace, echo;
  std::optional<QByteArray> geoAnswer;
  QMap<QString, QByteArray> dohAnswers;
  QByteArray traceBody = "fl=1\nh=x\nip=203.0.113.9\nts=1\n";
  QList<QHostAddress> systemAnswer;
  QStringList systemLookups;
  OutletGeoHosts hosts;
  std::unique_ptr<OutletGeoService> service;
};

TEST_F(GeoServiceTest, PublicAddressTest) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"203.0.113.7", true},
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.9.9", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.1", false},
      {"198.20.0.1", true},
      {"100.64.0.1", false},
      {"100.127.0.1", false},
      {"100.128.0.1", true},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:203.0.113.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutletGeoService::isPublic(QHostAddress(QString::fromLatin1(c.address))), c.isPublic)
        << c.address;
  }
}

TEST_F(GeoServiceTest, ResolveReadsTheAnswerAndCachesByTrimmedLowerCaseKey) {
  const Point point = await(service->resolve(QStringLiteral("203.0.113.7")));
  ASSERT_TRUE(point);
  EXPECT_EQ(*point, (OutletGeoPoint{"203.0.113.7", "Tokyo", 35.6, 139.7, "JP", "13"}));
  ASSERT_EQ(geoRequests(), 1);
  EXPECT_EQ(pathOf(geo.requests()[0]), "/203.0.113.7");
  EXPECT_EQ(queryOf(geo.requests()[0]).queryItemValue("fields"),
            "success,city,country_code,region_code,latitude,longitude");

  // A host name with blanks and capitals shares its trimmed lower-case entry.
  dohAnswers["exit.example"] =
      R"({"Status":0,"Answer":[{"data":"alias.example."},{"data":"10.0.0.5"},{"data":"198.51.100.4"}]})";
  ASSERT_TRUE(await(service->resolve(QStringLiteral("exit.example"))));
  EXPECT_EQ(pathOf(geo.requests().last()), "/198.51.100.4") << "the first public address of the answer";
  const int asked = geoRequests() + doh.requests().size();
  EXPECT_EQ(await(service->resolve(QStringLiteral("  EXIT.Example "))),
            await(service->resolve("exit.example")));
  EXPECT_EQ(geoRequests() + doh.requests().size(), asked);

  clock.advance(Millis(599'000));
  await(service->resolve(QStringLiteral("203.0.113.7")));
  EXPECT_EQ(geoRequests(), 2) << "fresh for 600 s";
  clock.advance(Millis(2'000));
  await(service->resolve(QStringLiteral("203.0.113.7")));
  EXPECT_EQ(geoRequests(), 3);
}

TEST_F(GeoServiceTest, NothingIsAskedForEmptyOrPrivateHostsAndMissesAreRemembered) {
  for (const char* host :
       {"", "   ", "192.168.1.1", "100.64.0.1", "fe80::1", "::ffff:10.0.0.1", "127.0.0.1"}) {
    EXPECT_FALSE(await(service->resolve(QString::fromLatin1(host)))) << host;
  }
  EXPECT_EQ(geoRequests(), 0);

  // A name that resolves only to a private address: its miss holds for 300 s.
  dohAnswers["lan.example"] = R"({"Status":0,"Answer":[{"data":"192.168.7.7"}]})";
  EXPECT_FALSE(await(service->resolve(QStringLiteral("lan.example"))));
  const int dnsAsked = doh.requests().size();
  EXPECT_EQ(systemLookups, QStringList{"lan.example"}) << "the system resolver is the last resort";
  clock.advance(Millis(299'000));
  EXPECT_FALSE(await(service->resolve(QStringLiteral("lan.example"))));
  EXPECT_EQ(doh.requests().size(), dnsAsked);
  clock.advance(Millis(2'000));
  EXPECT_FALSE(await(service->resolve(QStringLiteral("lan.example"))));
  EXPECT_GT(doh.requests().size(), dnsAsked);
  EXPECT_EQ(geoRequests(), 0);
}

TEST_F(GeoServiceTest, AnswersOfTheWrongShapeGiveNothing) {
  struct Case {
    const char* name;
    QByteArray answer;
    bool point;
  } cases[] = {
      {"success false", json(R"({"success":false,"latitude":1,"longitude":2})"), false},
      {"no success, valid coordinates", json(R"({"latitude":1,"longitude":2})"), true},
      {"latitude 91", json(R"({"latitude":91,"longitude":2})"), false},
      {"longitude -181", json(R"({"latitude":1,"longitude":-181})"), false},
      {"latitude as text", json(R"({"latitude":"1","longitude":2})"), false},
      {"city as a number", json(R"({"latitude":1,"longitude":2,"city":5})"), false},
      {"no coordinates", json(R"({"success":true})"), false},
      {"a list", json("[1,2]"), false},
      {"HTML", test::LocalHttpServer::response(200, "<html>portal</html>", "text/html"), false},
      {"huge", json(R"({"latitude":1,"longitude":2,"pad":")" + QByteArray(200'000, 'x') + R"("})"), false},
      {"an error status with an empty object", test::LocalHttpServer::response(503, "{}"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    geoAnswer = c.answer;
    const QString ip = QStringLiteral("203.0.113.%1").arg(++n);
    EXPECT_EQ(await(service->resolve(ip)).has_value(), c.point);
  }
}

TEST_F(GeoServiceTest, ConcurrentLookupsShareOneRequest) {
  geo.setHandler(
      [](const Request&) -> std::optional<QByteArray> { return json(R"({"latitude":10,"longitude":20})"); });
  auto first = SharedResult<Point>::run(service->resolve(QStringLiteral("203.0.113.30")));
  auto second = SharedResult<Point>::run(service->resolve(QStringLiteral(" 203.0.113.30")));
  ASSERT_TRUE(test::settle(first));
  ASSERT_TRUE(test::settle(second));
  EXPECT_EQ(geoRequests(), 1);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(first.get());
}

TEST_F(GeoServiceTest, WithoutAGeolocationServiceNothingIsSent) {
  hosts.geolocation = QUrl();
  dohAnswers["exit.example"] = R"({"Status":0,"Answer":[{"data":"198.51.100.4"}]})";
  EXPECT_FALSE(await(service->resolve(QStringLiteral("exit.example"))));
  EXPECT_FALSE(await(service->resolveSource(std::nullopt, false)));
  EXPECT_FALSE(await(service->resolveEgress(8080)));
  EXPECT_EQ(doh.requests().size() + trace.requests().size() + echo.requests().size(), 0);
  EXPECT_TRUE(systemLookups.isEmpty());
  // Configured later, the lookup goes out: the miss was not remembered.
  hosts.geolocation = QUrl(geo.origin());
  EXPECT_TRUE(await(service->resolve(QStringLiteral("exit.example"))));
}

TEST_F(GeoServiceTest, SourceFollowsItsKey) {
  test::ForwardProxy sourceListener("source");
  EXPECT_FALSE(await(service->resolveSource(std::nullopt, true))) << "captured without the direct listener";
  EXPECT_EQ(geoRequests(), 0);
  for (int bad : {0, 65536}) EXPECT_FALSE(await(service->resolveSource(bad, false)));
  EXPECT_EQ(geoRequests(), 0);

  const Point direct = await(service->resolveSource(std::nullopt, false));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->ip, "198.51.100.10");
  EXPECT_EQ(queryOf(geo.requests()[0]).queryItemValue("fields"),
            "success,ip,city,country_code,region_code,latitude,longitude");
  await(service->resolveSource(std::nullopt, false));
  EXPECT_EQ(geoRequests(), 1) << "cached";

  const Point viaListener = await(service->resolveSource(sourceListener.port(), true));
  ASSERT_TRUE(viaListener);
  EXPECT_EQ(viaListener->ip, "198.51.100.20") << "asked again, through the listener";
  EXPECT_EQ(geoRequests(), 2);
  EXPECT_EQ(sourceListener.targets(), QList<QString>{QStringLiteral("127.0.0.1:%1").arg(geo.port())});
}

TEST_F(GeoServiceTest, ASourceLookupOvertakenByAKeyChangeAnswersNothing) {
  bool hold = true;
  geo.setHandler([&hold](const Request&) -> std::optional<QByteArray> {
    if (hold) return std::nullopt;  // the first lookup never hears back
    return json(R"({"ip":"198.51.100.10","latitude":1,"longitude":2})");
  });
  auto first = SharedResult<Point>::run(service->resolveSource(std::nullopt, false));
  auto sharer = SharedResult<Point>::run(service->resolveSource(std::nullopt, false));
  ASSERT_TRUE(test::waitUntil([&] { return geoRequests() == 1; }));
  hold = false;
  test::ForwardProxy listener("source");
  const Point next = await(service->resolveSource(listener.port(), true));
  EXPECT_TRUE(next);
  clock.advance(Millis(5'000));  // the held lookup times out
  ASSERT_TRUE(test::settle(first));
  ASSERT_TRUE(test::settle(sharer));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(sharer.get());
  // The late end of the old lookup left the new key's cache alone.
  const int asked = geoRequests();
  EXPECT_EQ(await(service->resolveSource(listener.port(), true)), next);
  EXPECT_EQ(geoRequests(), asked);
}

TEST_F(GeoServiceTest, ExitThroughTheSpeedTestListener) {
  test::ForwardProxy speed("speed");
  // As the core's listener: only the program, with the run's password.
  speed.requireCredentials(QByteArray("zelk:") + kGeoLookupPassword);
  EXPECT_FALSE(await(service->resolveEgress(0)));
  EXPECT_FALSE(await(service->resolveEgress(65536)));
  EXPECT_EQ(trace.requests().size(), 0);

  const Point exit = await(service->resolveEgress(speed.port()));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->ip, "203.0.113.9");
  ASSERT_EQ(trace.requests().size(), 1);
  const Request& traced = trace.requests()[0];
  EXPECT_EQ(pathOf(traced), "/cdn-cgi/trace");
  EXPECT_EQ(queryOf(traced).queryItemValue("zelk_map"),
            QString::number(clock.now().time_since_epoch().count()));
  EXPECT_EQ(traced.header("cache-control"), "no-store");
  EXPECT_EQ(traced.header("x-listener"), "speed");
  EXPECT_EQ(geo.requests().last().header("x-listener"), "speed") << "located through the same client";
  EXPECT_EQ(echo.requests().size(), 0);

  // The exit's point is cached: a second sample asks only the trace.
  await(service->resolveEgress(speed.port()));
  EXPECT_EQ(geoRequests(), 1);
  EXPECT_EQ(trace.requests().size(), 2);

  for (const QByteArray& body :
       {QByteArray("fl=1\nh=x\n"), QByteArray("ip=192.168.1.20\n"), QByteArray("<html>")}) {
    traceBody = body;
    const Point fallback = await(service->resolveEgress(speed.port()));
    ASSERT_TRUE(fallback) << body.constData();
    EXPECT_EQ(fallback->ip, "203.0.113.50") << "from the echo service";
  }
  EXPECT_EQ(echo.requests().size(), 3);
  EXPECT_EQ(queryOf(echo.requests()[0]).queryItemValue("format"), "json");
  for (const QString& target : speed.targets())
    EXPECT_TRUE(target.startsWith("127.0.0.1:")) << target.toStdString();
}

TEST_F(GeoServiceTest, ExitBookkeeping) {
  const OutletGeoPoint a{"203.0.113.1", "A", 1, 1, "JP", ""};
  const OutletGeoPoint b{"203.0.113.2", "B", 2, 2, "JP", ""};
  OutletGeoPoint a2 = a;
  a2.city = "A2";
  service->recordEgress("node:1", a);
  service->recordEgress("node:1", b);
  const auto seen = service->recordEgress("node:1", a2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], a2) << "first position, newest point";
  EXPECT_EQ(seen[1], b);
  EXPECT_EQ(service->latestEgressIp(QStringLiteral("node:1")), "203.0.113.1");
  EXPECT_TRUE(service->observedEgresses(QStringLiteral("node:2")).empty());
  EXPECT_TRUE(service->observedEgresses(std::nullopt).empty());
  EXPECT_FALSE(service->latestEgressIp(std::nullopt));
}

}  // namespace
}  // namespace zelk
