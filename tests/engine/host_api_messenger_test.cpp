#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include "engine/boundary_messenger.h"
#include "engine/host_api_messenger.h"
#include "engine/method_channel.h"
#include "engine/standard_method_codec.h"

namespace zelk::engine {
namespace {

// The Windows host as the application meets it: its side of the boundary,
// whose queued work runs only when its own loop turns (runPending called from
// plain code, outside any event the toolkit delivers).
struct HostLoop {
  bool woken = false;
  BoundaryMessenger host{[this] { woken = true; }};
  std::vector<std::string> arguments{"--updated"};
  std::string dataFolder = "C:\\Program Files\\Zelk\\data";
  ZelkHostApi api = host.hostApi(arguments, dataFolder, nullptr);

  // One turn of the host's loop and then of the toolkit's, until both are idle.
  void settle() {
    for (int turn = 0; turn < 20; ++turn) {
      if (woken) {
        woken = false;
        host.runPending();
      }
      QCoreApplication::processEvents();
      if (!woken && !host.hasPending()) return;
    }
  }
};

TEST(HostApiMessenger, CallsAndRepliesCrossBothWaysOnlyWhenTheLoopsTurn) {
  HostLoop loop;
  HostApiMessenger app(loop.api);
  std::vector<std::string> hostHeard;
  loop.host.setHostHandler("zelk/tun_guard", [&](std::string_view bytes, BoundaryMessenger::Reply reply) {
    hostHeard.emplace_back(bytes);
    reply("answer:" + std::string(bytes));
  });
  std::vector<QByteArray> appHeard;
  app.setMessageHandler("zelk/window_activation", [&](const QByteArray& message, BinaryMessenger::Reply) {
    appHeard.push_back(message);
  });

  std::vector<QByteArray> replies;
  app.send("zelk/tun_guard", QByteArrayLiteral("arm"),
           [&](const QByteArray& reply) { replies.push_back(reply); });
  loop.host.sendToApplication("zelk/window_activation", "activate");
  // Nothing crosses inside the sender's call.
  EXPECT_TRUE(hostHeard.empty());
  EXPECT_TRUE(appHeard.empty());

  loop.settle();
  EXPECT_EQ(hostHeard, std::vector<std::string>{"arm"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], QByteArrayLiteral("answer:arm"));
  ASSERT_EQ(appHeard.size(), 1u);
  EXPECT_EQ(appHeard[0], QByteArrayLiteral("activate"));
}

TEST(HostApiMessenger, TheApplicationsHandlersRunInsideAnEventDelivery) {
  // An object the application lets go of in a handler (a finished request,
  // a closed dialog) is deleted later; outside an event delivery, with no
  // running event loop of the toolkit, it never would be.
  HostLoop loop;
  HostApiMessenger app(loop.api);
  QPointer<QObject> released = new QObject;
  app.setMessageHandler("zelk/window_activation",
                        [&](const QByteArray&, BinaryMessenger::Reply) { released->deleteLater(); });
  loop.host.sendToApplication("zelk/window_activation", "activate");
  loop.settle();
  QCoreApplication::processEvents();
  EXPECT_TRUE(released.isNull());
}

TEST(HostApiMessenger, AMethodChannelOverItReachesTheHostsChannel) {
  HostLoop loop;
  HostApiMessenger app(loop.api);
  BoundaryMethodChannel hostChannel(loop.host, "zelk/network_power");
  hostChannel.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    result->success(ChannelValue(call.method == "setNeeded"));
  });
  MethodChannel channel(app, "zelk/network_power");
  const SharedResult<ChannelValue> reply = channel.invokeMethod("setNeeded", ChannelValue(true));
  loop.settle();
  ASSERT_TRUE(reply.isDone());
  EXPECT_EQ(reply.get(), ChannelValue(true));
}

TEST(HostApiMessenger, OnceClosedNothingReachesTheApplicationAndTheHostIsAnswered) {
  HostLoop loop;
  auto app = std::make_unique<HostApiMessenger>(loop.api);
  int handled = 0;
  app->setMessageHandler("zelk/window_activation",
                         [&](const QByteArray&, BinaryMessenger::Reply) { ++handled; });
  // A host reply on its way when the application goes.
  BoundaryMessenger::Reply heldReply;
  loop.host.setHostHandler("zelk/tun_guard", [&](std::string_view, BoundaryMessenger::Reply reply) {
    heldReply = std::move(reply);
  });
  int replies = 0;
  app->send("zelk/tun_guard", QByteArrayLiteral("arm"), [&](const QByteArray&) { ++replies; });
  loop.settle();
  ASSERT_TRUE(heldReply);

  loop.host.sendToApplication("zelk/window_activation", "activate");
  app->close();
  loop.settle();
  EXPECT_EQ(handled, 0);

  app.reset();
  heldReply("late");
  loop.settle();
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace zelk::engine
