#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "features/connect/state/proxy_listener_state.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

struct ListenerRig {
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;

  ListenerRig() {
    store.setFolder(test::sandboxRoot() + QStringLiteral("/listener-boxes"));
    auto opening = store.open(QStringLiteral("settings"));
    test::settle(opening);
    box = opening.get();
    storage = std::make_unique<AppStorage>(box);
  }
  void put(const char* key, const Json& value) { test::settle(box->put(key, BoxValue::fromJson(value))); }
};

TEST(ProxyListenerSettingsHolderTest, DecodesWhatIsStoredAndNeverThrows) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    bool error;
    bool lanEnabled;
    QString address;
  };
  const Case cases[] = {
      {"absent gives the defaults", std::nullopt, false, false, {}},
      {"stored settings", Json{{"lanEnabled", true}, {"lanAddress", "192.168.1.5"}}, false, true,
       "192.168.1.5"},
      {"a text instead of a map gives the defaults", Json("true"), false, false, {}},
      {"a list gives the defaults", Json::array({1, 2}), false, false, {}},
      {"a flag of the wrong kind is an error value", Json{{"lanEnabled", "yes"}}, true, false, {}},
      {"an address of the wrong kind is an error value",
       Json{{"lanEnabled", false}, {"lanAddress", 7}},
       true,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerRig rig;
    if (c.stored) rig.put("proxy_listeners_v1", *c.stored);
    ProxyListenerSettingsHolder holder(*rig.storage);
    ASSERT_EQ(holder.value().hasError(), c.error);
    if (!c.error) {
      EXPECT_EQ(holder.value().value().lanEnabled(), c.lanEnabled);
      EXPECT_EQ(holder.value().value().lanAddress(), c.address);
    }
  }
}

TEST(ProxyListenerSettingsHolderTest, FollowsTheSettingsAndThePortOnly) {
  ListenerRig rig;
  ProxyListenerSettingsHolder holder(*rig.storage);
  QSignalSpy changes(&holder, &StateNotifier::changed);

  test::settle(rig.storage->setProxyListeners(ProxyListenerSettings(true, QStringLiteral("10.0.0.2"))));
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(holder.value().value().lanAddress(), QStringLiteral("10.0.0.2"));

  test::settle(rig.storage->setMihomoMixedPort(7999));
  EXPECT_EQ(changes.count(), 2) << "a port change rebuilds views that show the port, settings unchanged";

  test::settle(rig.storage->setTunEnabled(true));
  EXPECT_EQ(changes.count(), 2) << "other keys are not news";

  rig.put("proxy_listeners_v1", Json{{"lanEnabled", 1}});
  EXPECT_EQ(changes.count(), 3);
  EXPECT_TRUE(holder.value().hasError());
}

TEST(ProxyListenerStateTest, ListsAddressesOnFirstReadAndAgainWhenInvalidated) {
  ListenerRig rig;
  ProxyListenerState state(*rig.storage);
  int listings = 0;
  std::vector<SharedResult<std::vector<LanProxyAddress>>> pending;
  state.setAddressLoader([&]() -> QCoro::Task<std::vector<LanProxyAddress>> {
    ++listings;
    SharedResult<std::vector<LanProxyAddress>> answer;
    pending.push_back(answer);
    std::vector<LanProxyAddress> found = co_await answer;
    co_return found;
  });
  EXPECT_EQ(listings, 0) << "nothing is listed before a reader asks";

  EXPECT_TRUE(state.addresses().value().isLoading());
  EXPECT_EQ(listings, 1);
  pending[0].complete({{QStringLiteral("192.168.1.5"), QStringLiteral("eth0")}});
  ASSERT_TRUE(state.addresses().value().hasData());
  EXPECT_EQ(state.addresses().value().value().size(), 1u);

  // Two refreshes in a row: the older answer arrives last and is dropped.
  state.invalidateAddresses();
  state.invalidateAddresses();
  EXPECT_TRUE(state.addresses().value().isLoading());
  pending[2].complete({});
  pending[1].complete({{QStringLiteral("10.0.0.1"), QStringLiteral("old")}});
  ASSERT_TRUE(state.addresses().value().hasData());
  EXPECT_TRUE(state.addresses().value().value().empty());

  state.invalidateAddresses();
  pending[3].fail(std::make_exception_ptr(std::runtime_error("no interfaces")));
  ASSERT_TRUE(state.addresses().value().hasError());
  EXPECT_EQ(state.addresses().value().errorText(), QStringLiteral("no interfaces"));
}

TEST(ProxyListenerStateTest, TheBindingCheckIsReplaceable) {
  ListenerRig rig;
  ProxyListenerState state(*rig.storage);
  QString seen;
  state.setBindingCheck([&](QString address, int port) -> QCoro::Task<> {
    seen = address + QLatin1Char(':') + QString::number(port);
    co_return;
  });
  QCoro::Task<> check = state.bindingCheck()(QStringLiteral("10.0.0.9"), 7890);
  test::await(std::move(check));
  EXPECT_EQ(seen, QStringLiteral("10.0.0.9:7890"));
  EXPECT_FALSE(state.updating().value());
}

}  // namespace
}  // namespace zelk
