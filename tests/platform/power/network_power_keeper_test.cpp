#include <gtest/gtest.h>

#include "platform/power/network_power_keeper.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// A host whose answers the test gives by hand.
struct FakeHost {
  QList<bool> sent;
  QList<SharedResult<>> pending;
  NetworkPowerKeeper::Apply apply() {
    return [this](bool needed) {
      sent.append(needed);
      SharedResult<> answer;
      pending.append(answer);
      return answer;
    };
  }
  void accept() { pending.takeFirst().complete(); }
  void refuse() {
    pending.takeFirst().fail(
        std::make_exception_ptr(std::runtime_error("power_request: Windows power request failed: 5")));
  }
};

TEST(NetworkPowerKeeperTest, OnlyWhatTheLatestWishNeedsIsSent) {
  FakeHost host;
  NetworkPowerKeeper keeper(host.apply());
  keeper.setNeeded(true);
  keeper.setNeeded(false);
  keeper.setNeeded(true);
  auto last = keeper.setNeeded(true);
  EXPECT_EQ(host.sent, QList<bool>{true}) << "one send at a time";
  host.accept();
  ASSERT_TRUE(last.isDone());
  EXPECT_EQ(host.sent, QList<bool>{true});
  EXPECT_TRUE(keeper.applied());

  keeper.setNeeded(false);
  keeper.setNeeded(true);
  keeper.setNeeded(false);
  EXPECT_EQ(host.sent, (QList<bool>{true, false}));
  host.accept();
  EXPECT_EQ(host.sent, (QList<bool>{true, false})) << "the later steps find false already applied";
}

TEST(NetworkPowerKeeperTest, RefusedWishFailsTheCallerAndIsSentAgain) {
  FakeHost host;
  NetworkPowerKeeper keeper(host.apply());
  auto first = keeper.setNeeded(true);
  host.refuse();
  ASSERT_TRUE(first.isFailed());
  EXPECT_FALSE(keeper.applied());
  auto second = keeper.setNeeded(true);
  EXPECT_EQ(host.sent, (QList<bool>{true, true}));
  host.accept();
  EXPECT_FALSE(second.isFailed());
  EXPECT_TRUE(keeper.applied());
}

TEST(NetworkPowerKeeperTest, DisposeReleasesAndLaterWishesStayFalse) {
  FakeHost host;
  NetworkPowerKeeper keeper(host.apply());
  keeper.setNeeded(true);
  host.accept();
  keeper.dispose();
  host.accept();
  keeper.setNeeded(true);
  EXPECT_EQ(host.sent, (QList<bool>{true, false}));
  EXPECT_FALSE(keeper.desired());

  FakeHost idle;
  NetworkPowerKeeper neverOn(idle.apply());
  neverOn.dispose();
  neverOn.setNeeded(true);
  EXPECT_TRUE(idle.sent.isEmpty()) << "nothing to release";
}

TEST(NetworkPowerProviderTest, FollowsItsInputsLogsFailuresAndReleasesAtTheEnd) {
  FakeHost host;
  bool coreBusy = false;
  bool sharing = false;
  FunctionPowerDemand core([&] { return coreBusy; });
  FunctionPowerDemand share([&] { return sharing; });
  QStringList warnings;
  auto provider =
      std::make_unique<NetworkPowerProvider>(std::make_unique<NetworkPowerKeeper>(host.apply()), core, share,
                                             [&](const QString& t) { warnings << t; });
  EXPECT_TRUE(host.sent.isEmpty()) << "false is already what the host has";

  sharing = true;
  share.notify();
  ASSERT_EQ(host.sent, QList<bool>{true});
  host.refuse();
  EXPECT_EQ(warnings, QStringList{QStringLiteral("power_request: Windows power request failed: 5")});

  coreBusy = true;
  core.notify();
  EXPECT_EQ(host.sent, (QList<bool>{true, true})) << "the refused wish goes out again";
  host.accept();

  provider.reset();
  EXPECT_EQ(host.sent, (QList<bool>{true, true, false}));
  host.refuse();
  EXPECT_EQ(warnings.size(), 2) << "the last send's failure is logged too";
  sharing = false;
  share.notify();  // no longer watched
  EXPECT_EQ(host.sent.size(), 3);
}

}  // namespace
}  // namespace zelk
