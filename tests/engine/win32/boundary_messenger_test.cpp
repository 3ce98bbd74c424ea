#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/boundary_messenger.h"
#include "engine/standard_method_codec.h"

namespace zelk::engine {
namespace {

// What the application side saw, in order.
struct AppSide {
  std::vector<std::string> events;

  static void onReply(void* context, const uint8_t* bytes, size_t size) {
    auto* self = static_cast<AppSide*>(context);
    if (size == 0) {
      self->events.push_back("reply: empty");
      return;
    }
    const MethodReply reply =
        StandardMethodCodec::decodeReplyBytes(std::string_view(reinterpret_cast<const char*>(bytes), size));
    const bool* flag = reply.value.asBool();
    self->events.push_back(reply.kind == MethodReply::Kind::Success && flag != nullptr
                               ? std::string("reply: ") + (*flag ? "true" : "false")
                               : "reply: other");
  }
  static void onMessage(void* context, const uint8_t* bytes, size_t size, ZelkReplyFn, void*) {
    const MethodCall call =
        StandardMethodCodec::decodeCallBytes(std::string_view(reinterpret_cast<const char*>(bytes), size));
    static_cast<AppSide*>(context)->events.push_back("called: " + call.method);
  }
};

struct Boundary {
  int wakes = 0;
  BoundaryMessenger messenger{[this]() { ++wakes; }};
  std::vector<std::string> arguments{"--first", "第二"};
  std::string dataFolder = "C:\\Zelk\\data";
  ZelkHostApi api = messenger.hostApi(arguments, dataFolder, nullptr);

  void callHost(const char* channel, const std::string& method, AppSide& app) {
    const std::string bytes = StandardMethodCodec::encodeCallBytes({method, {}});
    api.send(api.host, channel, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
             &AppSide::onReply, &app);
  }
};

TEST(BoundaryMessenger, CallsAndRepliesCrossOnlyWhenTheLoopTurns) {
  Boundary boundary;
  ASSERT_EQ(boundary.api.argumentCount, 2u);
  EXPECT_STREQ(boundary.api.arguments[1], "第二");
  EXPECT_STREQ(boundary.api.dataFolder, "C:\\Zelk\\data");

  BoundaryMethodChannel channel(boundary.messenger, "zelk/test");
  channel.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "yes") result->success(true);
    // Anything else is dropped unanswered: "not implemented" (empty).
  });
  AppSide app;
  boundary.api.setHandler(boundary.api.host, "zelk/test", &AppSide::onMessage, &app);
  boundary.callHost("zelk/test", "yes", app);
  boundary.callHost("zelk/test", "no", app);
  boundary.callHost("zelk/nobody", "yes", app);
  channel.invokeMethod("activate");
  EXPECT_TRUE(app.events.empty()) << "nothing may arrive inside the caller's call";
  EXPECT_EQ(boundary.wakes, 1) << "one wake per batch";

  boundary.messenger.runPending();
  EXPECT_EQ(app.events,
            (std::vector<std::string>{"reply: true", "reply: empty", "reply: empty", "called: activate"}));
  EXPECT_FALSE(boundary.messenger.hasPending());
}

TEST(BoundaryMessenger, NothingReachesTheApplicationOnceItIsClosed) {
  Boundary boundary;
  BoundaryMethodChannel channel(boundary.messenger, "zelk/test");
  std::unique_ptr<MethodResult> held;
  channel.setMethodCallHandler(
      [&held](const MethodCall&, std::unique_ptr<MethodResult> result) { held = std::move(result); });
  AppSide app;
  boundary.api.setHandler(boundary.api.host, "zelk/test", &AppSide::onMessage, &app);
  boundary.callHost("zelk/test", "later", app);
  boundary.messenger.runPending();
  ASSERT_NE(held, nullptr);

  // Queued work and a reply still owed: both would run the freed library.
  channel.invokeMethod("activate");
  boundary.api.postTask(
      boundary.api.host, [](void* context) { static_cast<AppSide*>(context)->events.push_back("task"); },
      &app);
  boundary.messenger.closeApplication();
  held->success(true);
  boundary.callHost("zelk/test", "after", app);
  boundary.messenger.runPending();
  EXPECT_TRUE(app.events.empty());
}

TEST(BoundaryMessenger, ARemovedChannelAnswersEmptyAndAMalformedCallToo) {
  Boundary boundary;
  AppSide app;
  {
    BoundaryMethodChannel channel(boundary.messenger, "zelk/test");
    channel.setMethodCallHandler(
        [](const MethodCall&, std::unique_ptr<MethodResult> result) { result->success(true); });
    const uint8_t garbage[] = {0xFF, 0x01};
    boundary.api.send(boundary.api.host, "zelk/test", garbage, sizeof(garbage), &AppSide::onReply, &app);
  }
  boundary.callHost("zelk/test", "yes", app);
  boundary.messenger.runPending();
  EXPECT_EQ(app.events, (std::vector<std::string>{"reply: empty", "reply: empty"}));
}

// The host's call whose answer it wants (the session's end waits for the
// application's shut-down): the answer comes back, an absent handler answers
// "not implemented", and a late answer after the application closed is
// dropped. The application's request to end the program reaches the host
// while the application is open.
TEST(BoundaryMessenger, TheHostHearsTheAnswersItAsksForAndTheApplicationsEnd) {
  Boundary boundary;
  int ends = 0;
  boundary.messenger.setEndProgram([&ends] { ++ends; });
  BoundaryMethodChannel channel(boundary.messenger, "zelk/test");
  std::vector<std::string> answers;
  const auto record = [&answers](const char* call) {
    return [&answers, call](const MethodReply& reply) {
      const bool* flag = reply.value.asBool();
      answers.push_back(std::string(call) + ": " +
                        (reply.kind == MethodReply::Kind::NotImplemented ? "not implemented"
                         : flag != nullptr && *flag                      ? "true"
                                                                         : "other"));
    };
  };
  // The application answers on a later turn, as its event loop does.
  struct Owed {
    ZelkReplyFn reply = nullptr;
    void* context = nullptr;
  };
  std::vector<Owed> owed;
  boundary.api.setHandler(
      boundary.api.host, "zelk/test",
      [](void* context, const uint8_t*, size_t, ZelkReplyFn reply, void* replyContext) {
        static_cast<std::vector<Owed>*>(context)->push_back({reply, replyContext});
      },
      &owed);
  const std::string yes = StandardMethodCodec::encodeReplyBytes(MethodReply::success(true));
  const auto answerOwed = [&] {
    for (const Owed& o : owed) o.reply(o.context, reinterpret_cast<const uint8_t*>(yes.data()), yes.size());
    owed.clear();
  };

  channel.invokeMethod("shutdown", ChannelValue(std::string("session ended")), record("shutdown"));
  BoundaryMethodChannel silent(boundary.messenger, "zelk/silent");
  silent.invokeMethod("shutdown", {}, record("unheard"));
  boundary.messenger.runPending();
  EXPECT_EQ(answers, std::vector<std::string>{"unheard: not implemented"});
  answerOwed();
  EXPECT_EQ(answers, (std::vector<std::string>{"unheard: not implemented", "shutdown: true"}));

  boundary.api.endProgram(boundary.api.host);
  EXPECT_EQ(ends, 1);

  channel.invokeMethod("shutdown", {}, record("late"));
  boundary.messenger.runPending();
  boundary.messenger.closeApplication();
  answerOwed();
  boundary.api.endProgram(boundary.api.host);
  EXPECT_EQ(answers.size(), 2u) << "an answer after the application closed";
  EXPECT_EQ(ends, 1) << "an end asked for after the application closed";
}

}  // namespace
}  // namespace zelk::engine
