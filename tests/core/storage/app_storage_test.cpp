/*
 * Exercises the typed settings accessor on top of a box: its defaults, the key and kind each value
 * is stored under, what survives a reopen, and what happens when a stored value has the wrong
 * kind. The box holds the state, so a value written through one AppStorage can be read through
 * another. Many tests write on one side and look on the other, so that a getter and setter sharing
 * the same mistake cannot hide it. Writes are awaited before anything is read back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/base/service_container.h"
#include "core/mihomo/argument_error.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using test::awaitResult;
using test::openBox;

namespace {

// Gives each test a BoxStore of its own with the settings box open. The last test works on the
// shared BoxStore instance instead.
class AppStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useBoxFolder(store);
    box = openBox(store, QStringLiteral("settings"));
  }

  // Declared before box, so the box handle is released first when the fixture is destroyed.
  BoxStore store;
  std::shared_ptr<Box> box;
};

// One boolean setting as data. The functions wrap member pointers, so row.get(storage) calls that
// getter on storage; fallback is what it answers while the key is absent.
struct BoolRow {
  const char* key;
  bool fallback;
  std::function<bool(const AppStorage&)> get;
  std::function<SharedResult<>(AppStorage&, bool)> set;
};

// The default, setter and reopen tests all loop over this table, so a boolean setting added here
// is covered by the three of them.
std::vector<BoolRow> boolSettings() {
  return {
      {"system_proxy_enabled", true, &AppStorage::systemProxyEnabled, &AppStorage::setSystemProxyEnabled},
      {"tun_enabled", false, &AppStorage::tunEnabled, &AppStorage::setTunEnabled},
      {"kill_switch", false, &AppStorage::killSwitch, &AppStorage::setKillSwitch},
      {"launch_at_startup", false, &AppStorage::launchAtStartup, &AppStorage::setLaunchAtStartup},
      {"start_minimized", false, &AppStorage::startMinimized, &AppStorage::setStartMinimized},
      {"auto_connect_on_start", false, &AppStorage::autoConnectOnStart, &AppStorage::setAutoConnectOnStart},
      {"close_to_tray", true, &AppStorage::closeToTray, &AppStorage::setCloseToTray},
      {"auto_check_update", true, &AppStorage::autoCheckUpdate, &AppStorage::setAutoCheckUpdate},
      {"auto_download_update", false, &AppStorage::autoDownloadUpdate, &AppStorage::setAutoDownloadUpdate},
      {"floating_window_enabled", false, &AppStorage::floatingWindowEnabled,
       &AppStorage::setFloatingWindowEnabled},
      {"process_rules_enabled", false, &AppStorage::processRulesEnabled, &AppStorage::setProcessRulesEnabled},
  };
}

}  // namespace

TEST_F(AppStorageTest, AFreshBoxGivesEveryDefault) {
  AppStorage storage(box);
  for (const BoolRow& row : boolSettings()) EXPECT_EQ(row.get(storage), row.fallback) << row.key;
  EXPECT_EQ(storage.mihomoApiPort(), 9090);
  EXPECT_EQ(storage.mihomoMixedPort(), 7890);
  EXPECT_EQ(storage.locale(), QStringLiteral("system"));
  EXPECT_FALSE(storage.lastNodeId().has_value());
  EXPECT_FALSE(storage.lastNodeGroupId().has_value());
  EXPECT_FALSE(storage.lastPolicyId().has_value());
  EXPECT_EQ(storage.proxyListeners(), ProxyListenerSettings());
  EXPECT_FALSE(storage.frontProxyNodeId(QStringLiteral("Proxy")).has_value());
  EXPECT_EQ(box->liveKeyCount(), 0u);  // reading writes nothing
}

TEST_F(AppStorageTest, SettersStoreUnderTheirKeysWithTheirKinds) {
  AppStorage storage(box);
  for (const BoolRow& row : boolSettings()) {
    SCOPED_TRACE(row.key);
    // Storing the opposite of the fallback is what gives the check its force. For tun_enabled true
    // is stored, so a setter that wrote nothing would leave the getter at false and fail.
    awaitResult(row.set(storage, !row.fallback));
    // The literal key is checked in the box itself: values already stored would no longer be found
    // if a key were renamed in the getter and setter together.
    EXPECT_EQ(box->get(row.key), BoxValue(!row.fallback));
    EXPECT_EQ(row.get(storage), !row.fallback);
  }
  awaitResult(storage.setMihomoMixedPort(7891));
  awaitResult(storage.setLocale(QStringLiteral("zh-CN")));
  awaitResult(storage.setProxyListeners(ProxyListenerSettings(true, QStringLiteral("192.168.1.5"))));
  EXPECT_EQ(box->get("mihomo_mixed_port"), BoxValue(7891));
  EXPECT_EQ(box->get("locale"), BoxValue("zh-CN"));
  // The settings are stored as a map. Its entries are compared as text, so lanEnabled has to come
  // before lanAddress.
  EXPECT_EQ(box->get("proxy_listeners_v1")->toJson().dump(),
            R"({"lanEnabled":true,"lanAddress":"192.168.1.5"})");
  EXPECT_EQ(storage.proxyListeners(), ProxyListenerSettings(true, QStringLiteral("192.168.1.5")));
}

// Every getter's answer, one line each, for comparing two readings.
QStringList everySetting(const AppStorage& storage) {
  QStringList lines;
  for (const BoolRow& row : boolSettings()) {
    lines << QStringLiteral("%1=%2").arg(QLatin1String(row.key)).arg(row.get(storage));
  }
  // An absent id gets a word of its own, so it cannot be mistaken for a number such as 0.
  const auto id = [](std::optional<std::int64_t> value) {
    return value ? QString::number(*value) : QStringLiteral("none");
  };
  const ProxyListenerSettings listeners = storage.proxyListeners();
  lines << QStringLiteral("api port=%1").arg(storage.mihomoApiPort())
        << QStringLiteral("mixed port=%1").arg(storage.mihomoMixedPort())
        << QStringLiteral("listeners=%1 %2").arg(listeners.lanEnabled()).arg(listeners.lanAddress())
        << QStringLiteral("locale=") + storage.locale()
        << QStringLiteral("last node=") + id(storage.lastNodeId())
        << QStringLiteral("last group=") + id(storage.lastNodeGroupId())
        << QStringLiteral("last policy=") + id(storage.lastPolicyId())
        << QStringLiteral("front proxy=") + id(storage.frontProxyNodeId(QStringLiteral("Proxy")));
  return lines;
}

// What the settings hold after the program ends is what the next start reads:
// every setter's value survives closing the box and opening it again.
TEST_F(AppStorageTest, EverySettingReadsTheSameAfterTheBoxIsClosedAndOpenedAgain) {
  // Taken before anything is written, so that the check below can prove that each line really
  // changed.
  const QStringList defaults = everySetting(AppStorage(box));
  {
    AppStorage storage(box);
    for (const BoolRow& row : boolSettings()) awaitResult(row.set(storage, !row.fallback));
    // The API port is put into the box directly under its key; the other values in this block go
    // through their setters.
    awaitResult(box->put("mihomo_api_port", BoxValue(9191)));
    awaitResult(storage.setMihomoMixedPort(7891));
    awaitResult(storage.setProxyListeners(ProxyListenerSettings(true, QStringLiteral("192.168.1.5"))));
    awaitResult(storage.setLocale(QStringLiteral("zh-CN")));
    // 2^40 does not fit in 32 bits, and its low 32 bits are all zero, so an id narrowed anywhere
    // on the way would come back as 0.
    awaitResult(storage.setLastNodeId(std::int64_t{1} << 40));
    awaitResult(storage.setLastNodeGroupId(7));
    awaitResult(storage.setLastPolicyId(8));
    awaitResult(storage.setFrontProxyNodeId(QStringLiteral("Proxy"), 9));
  }
  const QStringList written = everySetting(AppStorage(box));
  // Both lists come from everySetting, so equal indexes mean the same setting. A getter added
  // there also needs a new value written in the block above, or this line fails.
  for (int i = 0; i < written.size(); ++i) EXPECT_NE(written[i], defaults[i]) << "every setting changed";

  // The old handle is dropped and the store closed before the box is opened again, so the reading
  // that follows does not come from the box object used for writing.
  box.reset();
  awaitResult(store.closeAll());
  box = openBox(store, QStringLiteral("settings"));
  EXPECT_EQ(everySetting(AppStorage(box)).join(QLatin1Char('\n')).toStdString(),
            written.join(QLatin1Char('\n')).toStdString());
}

TEST_F(AppStorageTest, LastIdsAreDeletedWhenSetToNothing) {
  AppStorage storage(box);
  struct Row {
    const char* key;
    std::function<std::optional<std::int64_t>(const AppStorage&)> get;
    std::function<SharedResult<>(AppStorage&, std::optional<std::int64_t>)> set;
  };
  const Row rows[] = {
      {"last_node_id", &AppStorage::lastNodeId, &AppStorage::setLastNodeId},
      {"last_node_group_id", &AppStorage::lastNodeGroupId, &AppStorage::setLastNodeGroupId},
      {"last_policy_id", &AppStorage::lastPolicyId, &AppStorage::setLastPolicyId},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    awaitResult(row.set(storage, std::int64_t{1} << 40));
    EXPECT_EQ(box->get(row.key), BoxValue(std::int64_t{1} << 40));
    EXPECT_EQ(row.get(storage), std::int64_t{1} << 40);
    awaitResult(row.set(storage, std::nullopt));
    // Setting nothing removes the key. A stored null would still be found by box->get, so this
    // tells the two apart.
    EXPECT_FALSE(box->get(row.key).has_value());
    EXPECT_FALSE(row.get(storage).has_value());
  }
}

TEST_F(AppStorageTest, AStoredValueOfTheWrongKindRaisesATypeError) {
  AppStorage storage(box);
  struct Row {
    const char* name;
    const char* key;
    BoxValue stored;
    std::function<void(const AppStorage&)> read;
  };
  // Nothing is converted, not even when the value would fit: 9090.0 is a whole number but still no
  // integer, and 1 is not a boolean. A stored null is an error for killSwitch too, and does not
  // count as absent.
  const Row rows[] = {
      {"text for a boolean", "tun_enabled", BoxValue("true"), [](const AppStorage& s) { s.tunEnabled(); }},
      {"integer for a boolean", "close_to_tray", BoxValue(1), [](const AppStorage& s) { s.closeToTray(); }},
      {"null for a boolean", "kill_switch", BoxValue(), [](const AppStorage& s) { s.killSwitch(); }},
      {"double for a port", "mihomo_api_port", BoxValue(9090.0),
       [](const AppStorage& s) { s.mihomoApiPort(); }},
      {"text for a port", "mihomo_mixed_port", BoxValue("7890"),
       [](const AppStorage& s) { s.mihomoMixedPort(); }},
      {"integer for the locale", "locale", BoxValue(1), [](const AppStorage& s) { s.locale(); }},
      {"text for an id", "last_node_id", BoxValue("5"), [](const AppStorage& s) { s.lastNodeId(); }},
      {"get<QString> of a boolean", "free_onboarding_v1", BoxValue(true),
       [](const AppStorage& s) { s.get<QString>(QStringLiteral("free_onboarding_v1")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written straight into the box, because the typed setters have no way to store a value of the
    // wrong kind.
    awaitResult(box->put(row.key, row.stored));
    EXPECT_THROW(row.read(storage), BoxTypeError);
    EXPECT_EQ(box->get(row.key), row.stored);  // nothing repaired or deleted
  }
  // A listener map with a wrongly typed entry is an error of the decoder.
  awaitResult(box->put("proxy_listeners_v1", BoxValue(BoxMap{{BoxValue("lanEnabled"), BoxValue("yes")}})));
  // The stored value is a map, so it gets as far as ProxyListenerSettings, which raises its own
  // ArgumentError instead of a BoxTypeError.
  EXPECT_THROW(storage.proxyListeners(), ArgumentError);
  // Anything but a map gives the decoder's defaults.
  awaitResult(box->put("proxy_listeners_v1", BoxValue::intList({1})));
  EXPECT_EQ(storage.proxyListeners(), ProxyListenerSettings());
}

TEST_F(AppStorageTest, GetAndRemoveServeTheKeysOfOtherOwners) {
  AppStorage storage(box);
  const QString key = QStringLiteral("group_preflight_last_link_12");
  EXPECT_FALSE(storage.get<QString>(key).has_value());
  awaitResult(box->put(key, BoxValue("vless://x")));
  EXPECT_EQ(storage.get<QString>(key), QStringLiteral("vless://x"));
  // get returns an optional and so has an answer for a stored null, where killSwitch above raises
  // an error for one.
  awaitResult(box->put("n", BoxValue()));
  EXPECT_FALSE(storage.get<bool>(QStringLiteral("n")).has_value());  // a stored null reads as absent
  awaitResult(storage.remove(key));
  EXPECT_FALSE(box->get(key).has_value());
}

TEST_F(AppStorageTest, FrontProxyEntriesAreReadLeniently) {
  AppStorage storage(box);
  // Four readings of one map: the text "12" is parsed to 12, "x" is no number and gives nothing,
  // 7.9 is cut down to 7, and NaN gives nothing.
  awaitResult(box->put("front_proxy_by_outbound", BoxValue(BoxMap{{BoxValue("a"), BoxValue("12")},
                                                                  {BoxValue("b"), BoxValue("x")},
                                                                  {BoxValue("c"), BoxValue(7.9)},
                                                                  {BoxValue("e"), BoxValue(std::nan(""))}})));
  EXPECT_EQ(storage.frontProxyNodeId(QStringLiteral("a")), 12);
  EXPECT_FALSE(storage.frontProxyNodeId(QStringLiteral("b")).has_value());
  EXPECT_EQ(storage.frontProxyNodeId(QStringLiteral("c")), 7);
  EXPECT_FALSE(storage.frontProxyNodeId(QStringLiteral("e")).has_value());
  EXPECT_FALSE(storage.frontProxyNodeId(QStringLiteral("z")).has_value());

  awaitResult(storage.setFrontProxyNodeId(QStringLiteral("d"), 5));
  // Setting one entry rewrites the whole map in clean form: "12" becomes 12 and 7.9 becomes 7,
  // while b and e, which have no readable id, are dropped. The new d goes to the end.
  EXPECT_EQ(box->get("front_proxy_by_outbound")->toJson().dump(), R"({"a":12,"c":7,"d":5})");
  // Nothing as the id removes just that entry; c and d stay as they were.
  awaitResult(storage.setFrontProxyNodeId(QStringLiteral("a"), std::nullopt));
  EXPECT_EQ(box->get("front_proxy_by_outbound")->toJson().dump(), R"({"c":7,"d":5})");

  // A list reads as having no entries, and the next setter call replaces it with a new map holding
  // only x.
  awaitResult(box->put("front_proxy_by_outbound", BoxValue(BoxList{})));  // not a map
  EXPECT_FALSE(storage.frontProxyNodeId(QStringLiteral("c")).has_value());
  awaitResult(storage.setFrontProxyNodeId(QStringLiteral("x"), 1));
  EXPECT_EQ(box->get("front_proxy_by_outbound")->toJson().dump(), R"({"x":1})");
}

TEST_F(AppStorageTest, ProvidersHandOutOneAccessorPerContainer) {
  ServiceContainer services;
  // The providers look in the shared instance and not in the fixture's store, so it gets a folder
  // of its own to keep its settings box apart from the one SetUp opened.
  BoxStore::instance().setFolder(test::boxFolder() + QStringLiteral("/app"));
  // The failed call must not be remembered: the same container has to succeed below once the boxes
  // are open.
  EXPECT_THROW(appStorageProvider(services), std::logic_error);  // boxes not open yet
  for (const char* name : {"settings", "nodes_cache", "process_rules"}) {
    openBox(BoxStore::instance(), QString::fromLatin1(name));
  }
  AppStorage& storage = appStorageProvider(services);
  // Addresses are compared, not values: the second call has to return the very same accessor.
  EXPECT_EQ(&storage, &appStorageProvider(services));
  // The accessor works on the store's own box object, so a write through either one is seen by the
  // other.
  EXPECT_EQ(&storage.box(), BoxStore::instance().box(QStringLiteral("settings")).get());
  EXPECT_EQ(&nodesCacheProvider(services).box(),
            BoxStore::instance().box(QStringLiteral("nodes_cache")).get());
  EXPECT_EQ(&processRulesCacheProvider(services).box(),
            BoxStore::instance().box(QStringLiteral("process_rules")).get());
  // The container goes first, while the boxes it was built on are still open, and storage is not
  // used after this. The store is shared by the whole process, so its boxes are closed here rather
  // than left open for later tests.
  services.dispose();
  awaitResult(BoxStore::instance().closeAll());
}
