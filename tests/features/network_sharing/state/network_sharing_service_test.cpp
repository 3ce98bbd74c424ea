/*
 * Runs NetworkSharingService against in-memory fakes for storage, deployments, runtime, background
 * service and clock, so no test waits for real time or touches a real network. A test seeds a
 * stored record and the fakes, loads the service, then changes a fake or calls a setter and lets
 * queued work drain before it checks anything. Results are read from two sides: what the service
 * reports, and what the fakes recorded, such as started tunnels, enable calls and written records.
 * The fakes live as long as the test, so a test that loads more than once carries over their state
 * unless it replaces or clears it.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/fake_clock.h"
#include "features/network_sharing/state/network_sharing_service.h"
#include "tests/features/network_sharing/support/sharing_fakes.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using app::SharingChannelState;
using namespace sharingtest;

const QString kDevice = QStringLiteral("dev-1");

// The arguments are in the order the tests vary them, not the order of the settings aggregate,
// where allowLan and lan come before the servers. Passing a different device gives a well-formed
// record that belongs to someone else.
QString record(bool enabled, const QStringList& servers, bool allowLan = false, const QString& lan = {},
               const QString& device = kDevice) {
  return encodeSharingRecord(device, {enabled, allowLan, lan, servers}, false);
}

class NetworkSharingServiceTest : public ::testing::Test {
 protected:
  // Can be called again within one test. The assignment builds the new service before the old one
  // is destroyed, so for a moment both exist over the same deployments and clock. A runtime or
  // background fake must be replaced before this call, because its pointer is handed over here.
  void make(std::optional<QString> stored) {
    m_stored = std::move(stored);
    // The three callbacks read the record, write it and name this device. They answer with results
    // that are already finished, so storage itself never keeps an operation pending.
    SharingStorage storage{
        [this] { return SharedResult<std::optional<QString>>::completed(m_stored); },
        [this](const QString& text) {
          // Recorded before the failure check, so the list counts attempted writes, including
          // those that fail. The stored text changes only when the write succeeds.
          writes.push_back(text);
          if (failWrites) return failedWith<void>(std::runtime_error("disk full"));
          m_stored = text;
          return SharedResult<>::completed();
        },
        [] { return SharedResult<QString>::completed(kDevice); },
    };
    service = std::make_unique<NetworkSharingService>(deployments, runtime, background,
                                                      QStringLiteral("desk"), storage, clock);
  }
  // The ASSERT inside this helper ends only the helper, not the calling test. Draining afterwards
  // lets work queued by the load run, so callers can check the tunnels straight away.
  void load(std::optional<QString> stored) {
    make(std::move(stored));
    ASSERT_TRUE(test::settle(service->load()));
    test::drainEvents();
  }
  // Returns null on success, so EXPECT_FALSE(outcome(...)) means the call worked and EXPECT_TRUE
  // means it failed. The result must finish while it is being settled; one held open by a test has
  // to be completed first.
  template <typename T>
  std::exception_ptr outcome(SharedResult<T> result) {
    EXPECT_TRUE(test::settle(result));
    test::drainEvents();
    return result.error();
  }
  // Moves the clock by exactly one refresh interval, which makes the next pass due, then drains
  // the events so that its effects are visible on return.
  void tick() {
    clock.advance(NetworkSharingService::kRefreshInterval);
    test::drainEvents();
  }
  // Parses what storage holds now, not the last attempted write. It is empty if nothing was ever
  // stored, so tests that dereference it directly rely on an earlier record.
  std::optional<nlohmann::ordered_json> storedJson() const {
    if (!m_stored) return std::nullopt;
    return nlohmann::ordered_json::parse(m_stored->toStdString());
  }

  FakeClock clock;
  FakeDeployments deployments;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeBackground> background = std::make_shared<FakeBackground>();
  std::vector<QString> writes;
  bool failWrites = false;
  // Declared after the clock and the fakes, so it is destroyed before them when the fixture goes
  // away.
  std::unique_ptr<NetworkSharingService> service;

 private:
  std::optional<QString> m_stored;
};

// A record that is absent or names another device ends in the same state: sharing off, no servers,
// and no error.
TEST_F(NetworkSharingServiceTest, LoadHonoursOnlyThisDevicesRecord) {
  deployments.list = {sharedServer("a")};
  struct Case {
    const char* name;
    std::optional<QString> stored;
    bool enabled;
    QStringList servers;
  } cases[] = {
      {"no record", std::nullopt, false, {}},
      {"another device", record(true, {"a"}, false, {}, "dev-2"), false, {}},
      {"this device", record(true, {"a"}), true, {"a"}},
  };
  for (const Case& c : cases) {
    // A fresh runtime keeps the enable calls of one case out of the next, since the check below
    // compares the whole list.
    runtime = std::make_shared<FakeRuntime>();
    load(c.stored);
    EXPECT_FALSE(service->loading()) << c.name;
    EXPECT_FALSE(service->serviceFailed()) << c.name;
    EXPECT_FALSE(service->serviceMode()) << c.name;
    EXPECT_EQ(service->enabled(), c.enabled) << c.name;
    EXPECT_EQ(service->servers(), c.servers) << c.name;
    EXPECT_EQ(service->deviceId(), kDevice) << c.name;
    EXPECT_EQ(bool(deployments.opener), c.enabled) << c.name << ": the opener is lent while sharing is on";
    // With sharing off the list must be empty, not hold a single false: a normal load into the off
    // state does not call the runtime at all.
    EXPECT_EQ(runtime->enables, c.enabled ? std::vector<bool>{true} : std::vector<bool>{}) << c.name;
    EXPECT_TRUE(writes.empty()) << c.name << ": loading writes nothing";
  }
}

TEST_F(NetworkSharingServiceTest, AFailedLoadLeavesOnlyTheServiceModeSwitch) {
  struct Case {
    const char* name;
    QString stored;
    const char* error;
  } cases[] = {
      {"not JSON", "{oops", nullptr},
      {"an array", R"(["dev-1"])", nullptr},
      {"numbers as servers", R"({"deviceId":"dev-1","enabled":true,"servers":[1]})", nullptr},
      {"bad subnet", record(true, {}, true, "10.0.0.0/7"), "Only private LAN subnets are allowed"},
  };
  for (const Case& c : cases) {
    // Needed because the recovery at the end of the previous case writes a record, while the
    // checks below expect none.
    writes.clear();
    runtime = std::make_shared<FakeRuntime>();
    background = std::make_shared<FakeBackground>();
    // The background service reports itself as neither supported nor installed, yet the switch
    // must still be offered, or a broken record could not be left behind.
    background->reply = {{"supported", false}, {"installed", false}};
    load(c.stored);
    EXPECT_TRUE(service->serviceFailed()) << c.name;
    EXPECT_TRUE(service->serviceMode()) << c.name;
    EXPECT_FALSE(service->enabled()) << c.name;
    EXPECT_TRUE(service->serviceSupported()) << c.name << ": the way out is offered";
    ASSERT_TRUE(service->error()) << c.name;
    if (c.error) {
      EXPECT_EQ(*service->error(), QString::fromUtf8(c.error)) << c.name;
    }
    // Unlike an ordinary load with sharing off, a failed load tells the runtime once that sharing
    // is off.
    EXPECT_EQ(runtime->enables, std::vector<bool>{false}) << c.name;
    // All three setters must fail without writing, so the unreadable record is not overwritten by
    // a side effect of another action.
    EXPECT_TRUE(outcome(service->setEnabled(true))) << c.name;
    EXPECT_TRUE(outcome(service->setLanAccess(false, {}))) << c.name;
    EXPECT_TRUE(outcome(service->setNodeEnabled("a", false))) << c.name;
    EXPECT_TRUE(writes.empty()) << c.name;

    // Switching service mode off leaves the failed state and writes a record
    // that loads again, even where no background service exists.
    EXPECT_FALSE(outcome(service->setServiceMode(false))) << c.name;
    EXPECT_FALSE(service->serviceFailed()) << c.name;
    EXPECT_FALSE(service->serviceMode()) << c.name;
    EXPECT_FALSE(service->error()) << c.name;
    ASSERT_EQ(writes.size(), 1u) << c.name;
    load(writes.back());
    EXPECT_FALSE(service->serviceFailed()) << c.name << ": " << writes.back().toStdString();
  }
}

TEST_F(NetworkSharingServiceTest, LoadFollowsTheBackgroundService) {
  deployments.list = {sharedServer("a"), sharedServer("b")};
  // Installed and configured: its settings replace the stored ones.
  background->reply = {
      {"installed", true}, {"configured", true},   {"deviceId", "dev-1"},
      {"enabled", true},   {"allowLan", true},     {"lanNetworks", "10.1.0.0/16"},
      {"servers", {"b"}},  {"interface", "wlan0"}, {"nodes", {{{"id", "b"}, {"online", true}}}}};
  // The stored record disagrees with the reply on the enabled flag, LAN access and the servers, so
  // the checks below show which source won.
  load(record(false, {"a"}));
  EXPECT_TRUE(service->serviceMode());
  EXPECT_TRUE(service->enabled());
  EXPECT_TRUE(service->allowLan());
  EXPECT_EQ(service->servers(), QStringList{"b"});
  EXPECT_EQ(service->interfaceName(), "wlan0");
  EXPECT_TRUE(service->canUse("b", kDevice)) << "in service mode no own tunnel is needed";
  EXPECT_EQ(service->onlineCount(), 1);

  // Installed but not configured: it is configured with the stored settings.
  background->reply = {{"installed", true}};
  load(record(true, {"a"}));
  ASSERT_EQ(background->configured.size(), 1u);
  const nlohmann::ordered_json& sent = background->configured.back();
  // ordered_json keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "enabled", "allowLan", "lanNetworks", "servers",
                                            "tunnels"}));
  ASSERT_EQ(sent["tunnels"].size(), 1u);
  EXPECT_EQ(sent["tunnels"][0]["id"], "a");
  EXPECT_EQ(sent["tunnels"][0]["healthDomain"], "dev-1.health.zelk.invalid");
  EXPECT_FALSE(sent["tunnels"][0].contains("probePort"));

  // A configured service of another device is unusable.
  background->reply = {{"installed", true}, {"configured", true}, {"deviceId", "dev-2"}};
  // The stored record does belong to this device; the mismatch in the reply alone is enough to
  // fail the load.
  load(record(true, {"a"}));
  EXPECT_TRUE(service->serviceFailed());
  EXPECT_EQ(*service->error(), NetworkSharingService::_serviceError());
}

TEST_F(NetworkSharingServiceTest, ThePassRunsATunnelPerServerOnTheClock) {
  deployments.list = {sharedServer("a"), sharedServer("b")};
  load(record(true, {"a", "b"}));
  // Both tunnels come from the load itself; the clock has not moved yet.
  ASSERT_EQ(runtime->started.size(), 2u);
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::online);
  EXPECT_TRUE(service->canUse("a", kDevice));
  EXPECT_TRUE(deployments.predicate("a", kDevice)) << "installed as the deployment service's predicate";
  // Use is granted per pair: an online server is refused for another device, and an unknown server
  // is refused even for this one.
  EXPECT_FALSE(service->canUse("a", "dev-2"));
  EXPECT_FALSE(service->canUse("c", kDevice));
  EXPECT_EQ(service->onlineCount(), 2);
  EXPECT_EQ(service->interfaceName(), "eth0");

  // A failing probe leaves the tunnel running; a later success clears the error.
  runtime->started[0]->probeAnswer = false;
  tick();
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::offline);
  EXPECT_EQ(service->errorFor("a"), QStringLiteral("Offline · Retrying"));
  // No stop here and an unchanged start count after the recovery show that the same process was
  // kept through the failed probe.
  EXPECT_EQ(runtime->started[0]->stops, 0);
  EXPECT_EQ(service->onlineCount(), 1);
  runtime->started[0]->probeAnswer = true;
  tick();
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::online);
  EXPECT_FALSE(service->errorFor("a"));
  EXPECT_EQ(runtime->started.size(), 2u);

  // An ended process is restarted at the next pass.
  runtime->started[1]->isAlive = false;
  // The refusal comes before any pass has run, so canUse looks at whether the process is alive now
  // and not only at the last recorded state.
  EXPECT_FALSE(service->canUse("b", kDevice));
  tick();
  ASSERT_EQ(runtime->started.size(), 3u);
  EXPECT_EQ(runtime->started[2]->serverId, "b");
  EXPECT_EQ(service->stateFor("b"), SharingChannelState::online);

  // A new network stops every tunnel and starts them again in the same pass.
  runtime->physical = SharingNetwork{"wlan0", "wlan0|10.0.0.1|10.0.0.7", true, true};
  tick();
  // Three starts so far, the first two and the replacement for b, plus two restarts make five.
  // Only two running means the old tunnels were stopped and not left beside the new ones.
  EXPECT_EQ(runtime->started.size(), 5u);
  EXPECT_EQ(runtime->running().size(), 2u);
  EXPECT_EQ(service->interfaceName(), "wlan0");

  // No physical network: every server offline, every tunnel stopped.
  runtime->physical.reset();
  tick();
  EXPECT_TRUE(runtime->running().empty());
  EXPECT_EQ(service->error(), QStringLiteral("No Ethernet or Wi-Fi connection is available"));
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::offline);
  EXPECT_EQ(service->onlineCount(), 0);
}

TEST_F(NetworkSharingServiceTest, ACoreThatRefusesItsDocumentsFailsThePassWithItsText) {
  // Not one server's trouble: the service error (the footer's line) says it,
  // every server is offline and nothing runs.
  deployments.list = {sharedServer("a"), sharedServer("b")};
  load(record(true, {"a", "b"}));
  ASSERT_EQ(runtime->running().size(), 2u);
  const QString text = QStringLiteral("This sharing core cannot reach Reality servers");
  runtime->refusal = text;
  // Ending a's process gives the next pass a tunnel to start, which is where the refusal shows.
  // The tunnel of b was healthy and is stopped as well, because the failure counts for the whole
  // pass.
  runtime->started[0]->isAlive = false;
  tick();
  EXPECT_EQ(service->error(), text);
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::offline);
  EXPECT_EQ(service->stateFor("b"), SharingChannelState::offline);
  EXPECT_TRUE(runtime->running().empty());
  // It stays said at every later pass, not replaced by "no online nodes".
  tick();
  EXPECT_EQ(service->error(), text);
  // Nothing is called on the service after the refusal is lifted: the next pass alone clears the
  // error and brings both servers back.
  runtime->refusal.reset();
  tick();
  EXPECT_FALSE(service->error());
  EXPECT_EQ(service->onlineCount(), 2);
}

TEST_F(NetworkSharingServiceTest, PassEdgeCases) {
  // No enabled server: the network is not even asked for.
  load(record(true, {}));
  tick();
  EXPECT_EQ(runtime->networkCalls, 0);

  // A server without this device's entry fails alone.
  DeploymentServer bare = sharedServer("b");
  bare.networkShares.clear();
  deployments.list = {sharedServer("a"), bare};
  // The new runtime makes the first recorded LAN list below belong to this load.
  runtime = std::make_shared<FakeRuntime>();
  load(record(true, {"a", "b"}, true, "192.168.8.0/24"));
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::online);
  EXPECT_EQ(service->stateFor("b"), SharingChannelState::offline);
  EXPECT_EQ(service->errorFor("b"), QStringLiteral("The tunnel configuration changed. Reconnect this node."));
  EXPECT_EQ(runtime->startedLan.front(), QStringList{"192.168.8.0/24"});

  // A failed server-list load is not an empty list.
  deployments.failed = true;
  deployments.list.clear();
  tick();
  EXPECT_EQ(service->servers(), (QStringList{"a", "b"}));
}

TEST_F(NetworkSharingServiceTest, SwitchingOffWhileSwitchingOnStoresNothing) {
  load(record(false, {}));
  // An unfinished result handed to the runtime keeps the switch-on pending until the test
  // completes it through this handle.
  SharedResult<> holdOn;
  runtime->nextEnable = holdOn;
  SharedResult<> on = service->setEnabled(true);
  EXPECT_TRUE(service->busy());
  SharedResult<> off = service->setEnabled(false);
  // The switch-off finishes while the switch-on is still held, so it does not queue behind it.
  EXPECT_FALSE(outcome(off));
  holdOn.complete();
  // The overtaken switch-on ends without an error, but it must not turn sharing back on when the
  // runtime finally answers.
  EXPECT_FALSE(outcome(on));
  EXPECT_FALSE(service->enabled());
  EXPECT_FALSE(service->busy());
  EXPECT_FALSE(deployments.opener);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(runtime->enables, (std::vector<bool>{true, false})) << "the host hears that sharing stays off";
}

TEST_F(NetworkSharingServiceTest, SwitchingOnAndFailingToStore) {
  load(record(false, {}));
  // Created after the load, so signals sent during loading are not counted.
  QSignalSpy changes(service.get(), &app::NetworkSharingService::changed);
  EXPECT_FALSE(outcome(service->setEnabled(true)));
  EXPECT_TRUE(service->enabled());
  EXPECT_EQ(storedJson()->at("enabled"), true);
  EXPECT_FALSE(changes.isEmpty());

  // A missing sharing component and a failed write both leave sharing off.
  EXPECT_FALSE(outcome(service->setEnabled(false)));
  runtime->enableFailure = "The sharing component is missing. Install the complete Windows package.";
  const std::exception_ptr missing = outcome(service->setEnabled(true));
  ASSERT_TRUE(missing);
  EXPECT_EQ(service->error(), *runtime->enableFailure);
  // With the runtime working again, the next attempt gets past it and fails at the write instead.
  runtime->enableFailure.reset();
  failWrites = true;
  const std::exception_ptr unwritten = outcome(service->setEnabled(true));
  ASSERT_TRUE(unwritten);
  // The storage error says "disk full", but the user-facing text is the general one, whereas the
  // missing component's own text was shown unchanged.
  EXPECT_EQ(NetworkSharingService::_message(unwritten),
            QStringLiteral("Network sharing failed. Please retry."));
  EXPECT_FALSE(service->enabled());
  EXPECT_FALSE(deployments.opener);
  // The runtime had already been enabled when the write failed, so the switch has to be taken back
  // there too.
  EXPECT_EQ(runtime->enables.back(), false);
}

TEST_F(NetworkSharingServiceTest, EnablingAServer) {
  deployments.list = {sharedServer("a")};
  load(record(false, {}));
  const std::exception_ptr early = outcome(service->setNodeEnabled("a", true));
  ASSERT_TRUE(early);
  EXPECT_EQ(NetworkSharingService::_message(early), QStringLiteral("Enable local network sharing first"));

  EXPECT_FALSE(outcome(service->setEnabled(true)));
  EXPECT_FALSE(outcome(service->setNodeEnabled("a", true)));
  ASSERT_EQ(deployments.prepared.size(), 1u);
  // The request carries the server, this device and the name given to the service's constructor,
  // in that order.
  EXPECT_EQ(deployments.prepared[0].mid(0, 3), (QStringList{"a", kDevice, "desk"}));
  EXPECT_EQ(deployments.prepared[0][3].size(), 36);
  EXPECT_EQ(service->servers(), QStringList{"a"});
  EXPECT_EQ(storedJson()->at("servers"), nlohmann::ordered_json({"a"}));
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::online) << "the pass after the switch";

  // Sharing switched off while the server is prepared: not added, nothing stored.
  EXPECT_FALSE(outcome(service->setNodeEnabled("a", false)));
  SharedResult<DeploymentNetworkShare> holdPrepare;
  deployments.nextPrepare = holdPrepare;
  SharedResult<> nodeOn = service->setNodeEnabled("a", true);
  // Counted while the preparation is pending. The increase must come from switching off, and the
  // count must then stay put once the preparation completes, successfully but too late.
  const size_t writesBefore = writes.size();
  EXPECT_FALSE(outcome(service->setEnabled(false)));
  const size_t writesAfterOff = writes.size();
  holdPrepare.complete(deployments.list[0].networkShares[0]);
  EXPECT_FALSE(outcome(nodeOn));
  EXPECT_GT(writesAfterOff, writesBefore);
  EXPECT_EQ(writes.size(), writesAfterOff);
  EXPECT_TRUE(service->servers().isEmpty());

  // A refused preparation is the server's own error.
  EXPECT_FALSE(outcome(service->setEnabled(true)));
  deployments.nextPrepare =
      failedWith<DeploymentNetworkShare>(deployment::DeploymentStateError("Node is busy"));
  EXPECT_TRUE(outcome(service->setNodeEnabled("a", true)));
  // The refusal is filed under the server, and the server stays out of the set.
  EXPECT_EQ(service->errorFor("a"), QStringLiteral("Node is busy"));
  EXPECT_TRUE(service->servers().isEmpty());
}

TEST_F(NetworkSharingServiceTest, DeletedServersLeaveTheSet) {
  deployments.list = {sharedServer("a"), sharedServer("b")};
  load(record(true, {"a", "b"}));
  ASSERT_EQ(runtime->running().size(), 2u);
  deployments.list = {sharedServer("b")};
  // The change notice is enough to prune the set, stop the tunnel of a and store the shorter list;
  // no clock tick is needed.
  deployments.change();
  test::drainEvents();
  EXPECT_EQ(service->servers(), QStringList{"b"});
  EXPECT_EQ(runtime->running().size(), 1u);
  EXPECT_EQ(storedJson()->at("servers"), nlohmann::ordered_json({"b"}));

  // While the list loads nothing is judged.
  deployments.isLoading = true;
  deployments.list.clear();
  deployments.change();
  test::drainEvents();
  EXPECT_EQ(service->servers(), QStringList{"b"});
}

TEST_F(NetworkSharingServiceTest, LanAccessRestartsTheTunnels) {
  deployments.list = {sharedServer("a")};
  load(record(true, {"a"}));
  EXPECT_TRUE(outcome(service->setLanAccess(true, "8.8.8.0/24")));
  EXPECT_FALSE(service->allowLan()) << "a refused text changes nothing";
  EXPECT_FALSE(outcome(service->setLanAccess(true, "  192.168.8.0/24 ")));
  EXPECT_EQ(service->lanNetworks(), "192.168.8.0/24");
  // One start from the load and one restart for the accepted change. The refused text caused no
  // restart, and the surrounding spaces were trimmed from the accepted one.
  EXPECT_EQ(runtime->started.size(), 2u);
  EXPECT_EQ(runtime->startedLan.back(), QStringList{"192.168.8.0/24"});
  EXPECT_EQ(storedJson()->at("allowLan"), true);
}

TEST_F(NetworkSharingServiceTest, ServiceModeConfiguresBeforeEveryWrite) {
  deployments.list = {sharedServer("a")};
  load(record(true, {"a"}));
  // Set only after the load, so the service first runs its own tunnel and the switch to service
  // mode has one to stop.
  background->reply = {
      {"installed", true}, {"deviceId", "dev-1"}, {"nodes", {{{"id", "a"}, {"online", true}}}}};
  EXPECT_FALSE(outcome(service->setServiceMode(true)));
  EXPECT_TRUE(service->serviceMode());
  EXPECT_TRUE(runtime->running().empty()) << "the service runs the tunnels now";
  EXPECT_EQ(storedJson()->at("serviceMode"), true);
  // With no local tunnel left, this state comes from the nodes in the background service's reply.
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::online);

  // A refused configuration leaves the record unwritten.
  background->failConfigure = true;
  const size_t before = writes.size();
  EXPECT_TRUE(outcome(service->setLanAccess(false, "x")));
  EXPECT_EQ(writes.size(), before);

  // The service answering for another device fails the pass.
  background->failConfigure = false;
  // Only the device id changes; the reply still lists a as online, and that must not be believed.
  background->reply["deviceId"] = "dev-2";
  tick();
  EXPECT_EQ(service->error(), NetworkSharingService::_serviceError());
  EXPECT_EQ(service->stateFor("a"), SharingChannelState::offline);
}

TEST_F(NetworkSharingServiceTest, ShutdownKeepsTheRecordAndStopsEverything) {
  deployments.list = {sharedServer("a")};
  load(record(true, {"a"}));
  ASSERT_EQ(runtime->running().size(), 1u);
  const size_t before = writes.size();
  // Shut-down turns sharing off in memory and in the runtime but not in storage. The record still
  // says enabled, so the next load switches sharing on again.
  EXPECT_FALSE(outcome(service->shutdown()));
  EXPECT_TRUE(runtime->running().empty());
  EXPECT_FALSE(service->enabled());
  EXPECT_FALSE(deployments.opener);
  EXPECT_EQ(runtime->enables.back(), false);
  EXPECT_EQ(writes.size(), before);
  EXPECT_EQ(storedJson()->at("enabled"), true);
  tick();
  EXPECT_EQ(runtime->started.size(), 1u) << "no pass after shut-down";

  // Destroys the service while the deployments fake is still alive, so the test can see that the
  // predicate was removed.
  service.reset();
  EXPECT_FALSE(deployments.predicate) << "dispose takes the predicate back";
}

}  // namespace
}  // namespace zelk
