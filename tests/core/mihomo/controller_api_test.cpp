/*
 * Drives MihomoControllerApi against a local HTTP server that plays the controller, checking both
 * the requests it sends and what it makes of the answers. A test scripts the server with a
 * handler, builds the client on the server's port and awaits its coroutines; the recorded requests
 * are then read in order of arrival. A handler that returns std::nullopt leaves the request
 * unanswered. Where a call must stay pending while time moves or samples arrive, SharedResult
 * takes the place of a plain await. The last test runs checkProxyEgress over the same client.
 */
#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/mihomo/mihomo_controller_api.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/proxy_egress.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::LocalHttpServer;

QByteArray json(int status, const QByteArray& body) { return LocalHttpServer::response(status, body); }

// Both clients talk to one server, so their requests are told apart by order alone: index 0
// carries the secret, index 1 comes from the client without one.
TEST(ControllerApiTest, SendsTheSecretOnlyWhenSet) {
  LocalHttpServer server([](const auto&) { return json(200, R"({"version":"v1"})"); });
  MihomoControllerApi withSecret(server.port(), QStringLiteral("s3cret"));
  EXPECT_EQ(test::await(withSecret.getVersion()), QStringLiteral("v1"));
  MihomoControllerApi noSecret(server.port(), QString());
  test::await(noSecret.getVersion());
  ASSERT_EQ(server.requests().size(), 2);
  EXPECT_EQ(server.requests()[0].header("authorization"), QByteArray("Bearer s3cret"));
  // Asks for the header's presence, not its value, so a "Bearer" header with nothing after it
  // would fail here too.
  EXPECT_FALSE(server.requests()[1].hasHeader("authorization"));
  EXPECT_EQ(server.requests()[1].header("content-type"), QByteArray("application/json"));
}

TEST(ControllerApiTest, PathsAreEncodedAsOneSegment) {
  LocalHttpServer server([](const auto&) { return LocalHttpServer::response(204, {}); });
  MihomoControllerApi api(server.port(), QString());
  test::await(api.selectProxy(QStringLiteral("My Group 节点"), QStringLiteral("A")));
  test::await(api.closeConnection(QStringLiteral("abc-123")));
  test::await(api.reloadConfig(QStringLiteral("/tmp/c.yaml")));
  // Slash, question mark and hash must arrive as %2F, %3F and %23. Left as they are, they would
  // split the path, start a query or cut the target short; the two dots may stay, as no slash
  // follows them.
  test::await(api.closeConnection(QStringLiteral("../a/b?c#d 1")));
  const auto& r = server.requests();
  ASSERT_EQ(r.size(), 4);
  EXPECT_EQ(r[0].method, QByteArray("PUT"));
  // The space becomes %20, and each of the two Chinese characters becomes three percent-encoded
  // UTF-8 bytes.
  EXPECT_EQ(r[0].target, QByteArray("/proxies/My%20Group%20%E8%8A%82%E7%82%B9"));
  // Parsed values are compared, so spacing in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(r[0].body.toStdString()), nlohmann::json::parse(R"({"name":"A"})"));
  EXPECT_EQ(r[1].method, QByteArray("DELETE"));
  EXPECT_EQ(r[1].target, QByteArray("/connections/abc-123"));
  EXPECT_EQ(r[2].target, QByteArray("/configs?force=true"));
  EXPECT_EQ(nlohmann::json::parse(r[2].body.toStdString())["path"], "/tmp/c.yaml");
  // An id never reaches another path of the controller.
  EXPECT_EQ(r[3].target, QByteArray("/connections/..%2Fa%2Fb%3Fc%23d%201"));
}

// A node without a usable delay gives -1 and no exception, whatever the cause. The last row's body
// would parse as a JSON number, yet as text/plain it must not be taken for a delay of 123.
TEST(ControllerApiTest, NodeDelayAnswers) {
  struct Row {
    const char* name;
    QByteArray answer;
    int delay;
  } rows[] = {
      {"fraction dropped", json(200, R"({"delay":123.9})"), 123},
      {"no delay member", json(200, R"({"message":"x"})"), -1},
      {"503", json(503, R"({"message":"An error occurred in the delay test"})"), -1},
      {"504", json(504, R"({"message":"Timeout"})"), -1},
      {"not JSON", LocalHttpServer::response(200, "123", "text/plain"), -1},
  };
  for (const auto& row : rows) {
    // A new server for each row keeps the request count below at one.
    LocalHttpServer server([&](const auto&) { return row.answer; });
    MihomoControllerApi api(server.port(), QString());
    EXPECT_EQ(
        test::await(api.testNodeDelay(QStringLiteral("Proxy"), QStringLiteral("http://127.0.0.1:1/g?a=b&c"))),
        row.delay)
        << row.name;
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].target.startsWith("/proxies/Proxy/delay?url=http"));
    EXPECT_TRUE(server.requests()[0].target.contains("timeout=8000"));
    // The probe address has an ampersand of its own. Unless it is sent as %26, the controller
    // would read "c" as a separate parameter and probe a shortened address.
    EXPECT_TRUE(server.requests()[0].target.contains("%26c")) << server.requests()[0].target.constData();
  }
}

// Unlike the single-node test, a group test tells a timeout of the whole group, which is an empty
// result, from a failed call, which throws.
TEST(ControllerApiTest, GroupDelayAnswers) {
  {
    LocalHttpServer server([](const auto&) { return json(200, R"({"a":120,"b":"x","c":0})"); });
    MihomoControllerApi api(server.port(), QString());
    const auto delays =
        test::await(api.testGroupDelay(QStringLiteral("Auto"), QStringLiteral("http://127.0.0.1/")));
    // "b" is dropped because its value is no number, while the 0 of "c" is kept as an entry.
    EXPECT_EQ(delays, (GroupDelays{{"a", 120}, {"c", 0}}));
  }
  {
    LocalHttpServer server(
        [](const auto&) { return json(504, R"({"message":"get delay: all proxies timeout"})"); });
    MihomoControllerApi api(server.port(), QString());
    EXPECT_TRUE(test::await(api.testGroupDelay(QStringLiteral("Auto"), QStringLiteral("u"))).empty());
  }
  {
    LocalHttpServer server([](const auto&) { return json(500, "{}"); });
    MihomoControllerApi api(server.port(), QString());
    try {
      test::await(api.testGroupDelay(QStringLiteral("Auto"), QStringLiteral("u")));
      // FAIL returns from the test without throwing, so the catch below cannot take it for the
      // expected exception.
      FAIL() << "no error";
    } catch (const MihomoApiException& e) {
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("Group connection test failed: ")));
      EXPECT_EQ(e.statusCode(), 500);
    }
  }
  {
    // The status is fine but the body is an array, so the error is about the shape of the result.
    LocalHttpServer server([](const auto&) { return json(200, "[1]"); });
    MihomoControllerApi api(server.port(), QString());
    try {
      test::await(api.testGroupDelay(QStringLiteral("Auto"), QStringLiteral("u")));
      FAIL() << "no error";
    } catch (const MihomoApiException& e) {
      EXPECT_EQ(e.message(), MihomoApiException::invalidGroupTestResult());
    }
  }
}

// The calls differ in how they treat a body of the wrong shape: getConfigs throws, getVersion
// falls back to "unknown" and getProxies returns an empty result. An error status throws and keeps
// its code.
TEST(ControllerApiTest, BodyShapesAndFailures) {
  LocalHttpServer server([](const LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (r.target == "/configs") return json(200, "[]");
    if (r.target == "/version") return json(200, "[]");
    if (r.target == "/proxies") return json(200, R"({"other":1})");
    if (r.target == "/connections") return json(401, R"({"message":"Unauthorized"})");
    return std::nullopt;
  });
  MihomoControllerApi api(server.port(), QString());
  try {
    test::await(api.getConfigs());
    FAIL();
  } catch (const MihomoApiException& e) {
    EXPECT_EQ(e.message(), MihomoApiException::invalidRuntimeConfig());
  }
  EXPECT_EQ(test::await(api.getVersion()), QStringLiteral("unknown"));
  EXPECT_TRUE(test::await(api.getProxies()).empty());
  try {
    test::await(api.getConnections());
    FAIL();
  } catch (const MihomoApiException& e) {
    EXPECT_EQ(e.statusCode(), 401);
  }
}

TEST(ControllerApiTest, NoAnswerWithinTheReceiveTimeOutFails) {
  LocalHttpServer server([](const auto&) { return std::nullopt; });
  FakeClock clock;
  MihomoControllerApi api(server.port(), QString(), clock);
  // Started without waiting: the server never answers and the fake clock stands still, so an await
  // here could not end.
  auto result = SharedResult<QString>::run(api.getVersion());
  // Let the request reach the server before time moves.
  for (int i = 0; i < 50 && server.requests().isEmpty(); ++i) test::settle(SharedResult<>(), 20);
  ASSERT_EQ(server.requests().size(), 1);
  // The limit is 5000 ms: at 4999 the call must still be pending, and one more millisecond ends
  // it.
  clock.advance(Millis(4999));
  // Lets due events run first, so that the check below would notice a time-out that came too
  // early.
  test::drainEvents();
  EXPECT_FALSE(result.isDone());
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(result));
  EXPECT_THROW(result.get(), MihomoApiException);
}

// Streams one scripted /traffic body to its end.
struct StreamOutcome {
  std::vector<TrafficStats> samples;
  // Null when the stream ended normally.
  std::exception_ptr error;
};
// The callbacks write to locals by reference, so the function has to wait for the end callback
// before it returns. That callback also reports a normal end, with a null error.
StreamOutcome streamBody(const QByteArray& body) {
  LocalHttpServer server([&](const auto&) { return json(200, body); });
  MihomoControllerApi api(server.port(), QString());
  StreamOutcome out;
  SharedResult<> ended;
  auto sub = api.streamTraffic([&](TrafficStats s) { out.samples.push_back(s); },
                               [&](std::exception_ptr e) {
                                 out.error = e;
                                 ended.complete();
                               });
  EXPECT_TRUE(test::settle(ended));
  return out;
}

TEST(ControllerApiTest, TrafficStreamSkipsMalformedLinesAndEndsOnWrongTypes) {
  // A line may end in \n, \r or \r\n. Blank lines, "not json" and the array are skipped; a missing
  // "down" counts as 0, and the last line is delivered although nothing ends it.
  const auto clean = streamBody("\n\r\nnot json\r[1,2]\n{\"up\": 5}\r\n{\"up\": 7, \"down\": 9}");
  EXPECT_EQ(clean.error, nullptr);
  ASSERT_EQ(clean.samples.size(), 2u);
  EXPECT_EQ(clean.samples[0], (TrafficStats{5, 0}));
  EXPECT_EQ(clean.samples[1], (TrafficStats{7, 9}));

  // The second line is a JSON object with text where a number belongs. That ends the stream with
  // an error, so the valid third line is never delivered.
  const auto wrongType = streamBody("{\"up\":1}\n{\"up\":\"x\"}\n{\"up\":3}\n");
  EXPECT_NE(wrongType.error, nullptr);
  EXPECT_EQ(wrongType.samples.size(), 1u);
}

// The filler is spaces, which JSON allows before a value: without the cap the long line would
// parse as a second sample and the stream would end without an error.
TEST(ControllerApiTest, TrafficStreamEndsOnALineWithoutEnd) {
  const auto endless =
      streamBody("{\"up\":1}\n" + QByteArray(MihomoControllerApi::kMaxTrafficLine + 1, ' ') + "{\"up\":2}");
  ASSERT_NE(endless.error, nullptr) << "the line was gathered past the cap";
  EXPECT_EQ(endless.samples.size(), 1u);
}

TEST(ControllerApiTest, ActiveEgressCheckTestsTheAutomaticGroupBeforeProbingAgain) {
  int probes = 0;
  LocalHttpServer server([&](const LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (r.target.startsWith("/proxies/Proxy/delay")) {
      // Only the first probe fails, so a true verdict needs a second probe after the group test.
      return ++probes == 1 ? json(503, R"({"message":"x"})") : json(200, R"({"delay":42})");
    }
    if (r.target.startsWith("/group/Auto/delay")) return json(200, R"({"A":120})");
    return std::nullopt;
  });
  MihomoControllerApi api(server.port(), QString());
  ProxyEgressTarget target;
  target.selectedGroup = QStringLiteral("Proxy");
  target.probeUrl = QStringLiteral("http://127.0.0.1:9/g");
  target.automaticGroup = QStringLiteral("Auto");
  target.members = {QStringLiteral("A"), QStringLiteral("B")};
  GroupDelays reported;
  const bool ok = test::await(checkProxyEgress(
      api, target, [] { return true; },
      [&](GroupDelays d, QString) -> QCoro::Task<> {
        reported = d;
        co_return;
      }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(probes, 2);
  // B is a member but has no delay in the group's answer, so it is reported as 0.
  EXPECT_EQ(reported, (GroupDelays{{"A", 120}, {"B", 0}}));

  // No automatic group: a failed probe is the verdict.
  probes = 0;
  target.automaticGroup.reset();
  EXPECT_FALSE(test::await(checkProxyEgress(
      api, target, [] { return true; }, nullptr)));
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace zelk
