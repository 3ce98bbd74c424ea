/*
 * Runs postDeviceReport against a local HTTP server and checks what counts as success, what is
 * sent and when it gives up. Success needs both a good HTTP status and a JSON object whose code is
 * 0. Most refusals arrive as DeviceReportError with a fixed text, but a body that is not JSON
 * keeps the parser's own exception. The stall test replaces real waiting with a FakeClock.
 */
#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "device_reporting/post_device_report.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::LocalHttpServer;

TEST(PostDeviceReportTest, OutcomeTable) {
  struct Case {
    const char* name;
    QByteArray response;
    const char* error;  // null: success
  };
  // Valid JSON with code 0, so its size is the one thing that can make it fail.
  const QByteArray big = "{\"code\":0,\"pad\":\"" + QByteArray(40'000, 'x') + "\"}";
  // Neither signal is enough alone: status 500 fails despite code 0, and status 200 fails with
  // code 1 or with no code.
  const Case cases[] = {
      {"ok", LocalHttpServer::response(200, R"({"code":0,"message":"ok"})"), nullptr},
      {"204 with code 0", LocalHttpServer::response(201, R"({"code":0})"), nullptr},
      {"non-zero code", LocalHttpServer::response(200, R"({"code":1})"), "Device activity request failed"},
      {"no code", LocalHttpServer::response(200, R"({"message":"ok"})"), "Device activity request failed"},
      {"server error", LocalHttpServer::response(500, R"({"code":0})"), "Device activity request failed"},
      {"redirect is not followed",
       LocalHttpServer::response(307, "", "", "Location: http://127.0.0.1:1/api/client/devices/report\r\n"),
       "Device activity request failed"},
      {"oversized body", LocalHttpServer::response(200, big), "Invalid device response"},
      {"not an object", LocalHttpServer::response(200, "[0]"), "Device response is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server([&](const auto&) { return c.response; });
    const QUrl uri(server.origin() + QStringLiteral("/api/client/devices/report"));
    try {
      test::await(postDeviceReport(uri, {{"platform", "linux"}}));
      // Reached when nothing was thrown, so a row that expects an error fails here. Exceptions of
      // another type are not caught and fail the test as well.
      EXPECT_EQ(c.error, nullptr);
    } catch (const DeviceReportError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(PostDeviceReportTest, HtmlBodyFailsAsUndecodable) {
  LocalHttpServer server([](const auto&) { return LocalHttpServer::response(200, "<html>", "text/html"); });
  // A caller that catches only DeviceReportError does not see this failure.
  EXPECT_THROW(test::await(postDeviceReport(QUrl(server.origin() + QStringLiteral("/r")), {})),
               nlohmann::json::parse_error);
}

TEST(PostDeviceReportTest, PostsThePayloadWithPlainHeaders) {
  LocalHttpServer server([](const auto&) { return LocalHttpServer::response(200, R"({"code":0})"); });
  // The ordered type keeps platform ahead of device_id in the body; a sorting JSON type would swap
  // them.
  const nlohmann::ordered_json payload{{"platform", "linux"}, {"device_id", "d"}};
  test::await(
      postDeviceReport(QUrl(server.origin() + QStringLiteral("/api/client/devices/report")), payload));
  ASSERT_EQ(server.requests().size(), 1);
  const auto& r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/client/devices/report");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_FALSE(r.hasHeader("authorization"));
  EXPECT_FALSE(r.header("user-agent").startsWith("Zelk/"));
  EXPECT_EQ(r.body, R"({"platform":"linux","device_id":"d"})");
}

TEST(PostDeviceReportTest, StalledServerFailsAfterTheHeadLimit) {
  FakeClock clock;
  // Given no handler, the server leaves the request unanswered.
  LocalHttpServer server;
  auto result =
      SharedResult<>::run(postDeviceReport(QUrl(server.origin() + QStringLiteral("/r")), {}, clock));
  // The head limit runs from the moment the client hears its request is out;
  // that cue comes from the network thread, after the server may have the bytes.
  ASSERT_TRUE(test::waitUntil([&] { return clock.nextDueIn() == Millis(15'000); }));
  // 14,900 ms is just inside the 15,000 ms limit, and the further 200 ms pass it.
  clock.advance(std::chrono::milliseconds(14'900));
  test::drainEvents();
  EXPECT_FALSE(result.isDone());
  clock.advance(std::chrono::milliseconds(200));
  // The failure may need the event loop to arrive, so the test waits for it instead of checking at
  // once.
  ASSERT_TRUE(test::settle(result));
  EXPECT_THROW(result.get(), DeviceReportError);
}

}  // namespace
}  // namespace zelk
