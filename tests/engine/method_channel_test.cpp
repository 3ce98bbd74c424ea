#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "tests/support/task_runner.h"

namespace zelk::engine {
namespace {

// Collects qWarning output while alive.
class WarningCapture {
 public:
  WarningCapture() {
    s_lines.clear();
    m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type == QtWarningMsg) s_lines.push_back(text);
    });
  }
  ~WarningCapture() { qInstallMessageHandler(m_previous); }
  static std::vector<QString>& lines() { return s_lines; }

 private:
  static inline std::vector<QString> s_lines;
  QtMessageHandler m_previous;
};

TEST(MethodResult, IsAnsweredExactlyOnce) {
  std::vector<MethodReply> replies;
  WarningCapture warnings;
  {
    MethodResult result("ready", [&](MethodReply r) { replies.push_back(std::move(r)); });
    result.success(true);
    result.error("late", "ignored");
    result.notImplemented();
  }  // destroying an answered result adds nothing
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, MethodReply::Kind::Success);
  EXPECT_EQ(replies[0].value, ChannelValue(true));
  ASSERT_EQ(warnings.lines().size(), 2u);
  EXPECT_TRUE(warnings.lines()[0].contains(QStringLiteral("\"ready\"")));
}

TEST(MethodResult, DroppedUnansweredAnswersNotImplemented) {
  std::vector<MethodReply> replies;
  {
    MethodResult result("anything", [&](MethodReply r) { replies.push_back(std::move(r)); });
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, MethodReply::Kind::NotImplemented);
}

class ChannelPair : public ::testing::Test {
 protected:
  ChannelPair() { LinkedMessenger::link(m_host, m_app); }
  LinkedMessenger m_host;
  LinkedMessenger m_app;
};

TEST_F(ChannelPair, CallReachesHandlerAndRepliesAsynchronously) {
  MethodChannel host(m_host, std::string(kTunGuardChannel));
  MethodChannel app(m_app, std::string(kTunGuardChannel));
  MethodCall seen;
  host.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    seen = call;
    result->success(ChannelMap{{"echo", call.arguments}});
  });

  const ChannelValue arguments =
      ChannelMap{{"device", "Zelk 隧道"}, {"blockAll", true}, {"pid", std::int64_t{3}}};
  auto reply = app.invokeMethod("isTunReady", arguments);
  // Crossing the boundary always goes through the event loop.
  EXPECT_FALSE(reply.isDone());
  ASSERT_TRUE(test::settle(reply));
  EXPECT_EQ(seen.method, "isTunReady");
  EXPECT_EQ(seen.arguments, arguments);
  EXPECT_EQ(reply.get(), ChannelValue(ChannelMap{{"echo", arguments}}));
}

TEST_F(ChannelPair, ErrorReplyCarriesCodeMessageAndDetails) {
  MethodChannel host(m_host, "c");
  MethodChannel app(m_app, "c");
  host.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> result) {
    result->error("power_arguments", "Expected a boolean", ChannelList{std::int32_t{87}});
  });
  auto reply = app.invokeMethod("setNeeded", "yes");
  ASSERT_TRUE(test::settle(reply));
  try {
    reply.get();
    FAIL() << "expected an error";
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.code(), "power_arguments");
    EXPECT_EQ(e.message(), "Expected a boolean");
    EXPECT_EQ(e.details(), std::optional<ChannelValue>(ChannelList{std::int32_t{87}}));
  }
}

TEST_F(ChannelPair, UnansweredMethodsAndMissingHandlersAreNotImplemented) {
  MethodChannel host(m_host, "c");
  MethodChannel app(m_app, "c");
  MethodChannel other(m_app, "nobody/listens");
  // A handler that knows only "ready" drops every other result unanswered.
  host.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "ready") result->success(false);
  });
  auto known = app.invokeMethod("ready");
  auto unknown = app.invokeMethod("unknownMethod");
  auto unhandled = other.invokeMethod("ready");
  ASSERT_TRUE(test::settle(known));
  ASSERT_TRUE(test::settle(unknown));
  ASSERT_TRUE(test::settle(unhandled));
  EXPECT_EQ(known.get(), ChannelValue(false));
  EXPECT_THROW(unknown.get(), ChannelNotImplemented);
  EXPECT_THROW(unhandled.get(), ChannelNotImplemented);
}

TEST_F(ChannelPair, HandlerMayAnswerLater) {
  MethodChannel host(m_host, "c");
  MethodChannel app(m_app, "c");
  std::unique_ptr<MethodResult> kept;
  host.setMethodCallHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
  auto reply = app.invokeMethod("slow");
  test::drainEvents();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(reply.isDone());
  kept->success("done");
  ASSERT_TRUE(test::settle(reply));
  EXPECT_EQ(reply.get(), ChannelValue("done"));
}

TEST_F(ChannelPair, DestroyedChannelNoLongerHandlesCalls) {
  MethodChannel app(m_app, "c");
  int calls = 0;
  {
    MethodChannel host(m_host, "c");
    host.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
      ++calls;
      result->success();
    });
  }
  auto reply = app.invokeMethod("ready");
  ASSERT_TRUE(test::settle(reply));
  EXPECT_THROW(reply.get(), ChannelNotImplemented);
  EXPECT_EQ(calls, 0);
}

TEST(LinkedMessenger, SurvivesEitherSideGoingAway) {
  LinkedMessenger host;
  auto app = std::make_unique<LinkedMessenger>();
  LinkedMessenger::link(host, *app);
  MethodChannel hostChannel(host, "c");
  std::unique_ptr<MethodResult> kept;
  hostChannel.setMethodCallHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
  auto appChannel = std::make_unique<MethodChannel>(*app, "c");
  auto reply = appChannel->invokeMethod("x");
  test::drainEvents();
  ASSERT_TRUE(kept);

  // The app's side goes away while its call is in flight: the late answer is dropped.
  app.reset();
  kept->success();
  test::drainEvents();
  EXPECT_FALSE(reply.isDone());
  appChannel.reset();

  // A call towards a side that no longer exists is not implemented.
  auto orphan = hostChannel.invokeMethod("activate");
  ASSERT_TRUE(test::settle(orphan));
  EXPECT_THROW(orphan.get(), ChannelNotImplemented);
}

}  // namespace
}  // namespace zelk::engine
