#include <gtest/gtest.h>

#include "app/providers/app_providers.h"
#include "app/providers/connection_controller_providers.h"
#include "core/base/fake_clock.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/storage_providers.h"
#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "features/connect/connect_providers.h"
#include "features/connect/state/outlet_state.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/services/node_connectivity_tester.h"
#include "free_subscriptions/transport/free_subscription_transport.h"
#include "platform/power/network_power_keeper.h"
#include "tests/support/fake_services.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"

namespace zelk {
namespace {

using app::MihomoStatus;

// The host's end of the channels: records every call and answers success.
struct Host {
  engine::LinkedMessenger host;
  engine::LinkedMessenger app;
  std::vector<std::unique_ptr<engine::MethodChannel>> channels;
  QStringList calls;
  Host() {
    engine::LinkedMessenger::link(host, app);
    for (std::string_view name : {engine::kNetworkPowerChannel, engine::kTunGuardChannel}) {
      auto channel = std::make_unique<engine::MethodChannel>(host, std::string(name));
      const QString prefix = QString::fromLatin1(name.data(), qsizetype(name.size()));
      channel->setMethodCallHandler(
          [this, prefix](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
            QString entry = prefix + QLatin1Char(' ') + QString::fromStdString(call.method);
            if (const bool* flag = call.arguments.asBool()) entry += *flag ? " true" : " false";
            calls << entry;
            r->success();
          });
      channels.push_back(std::move(channel));
    }
  }
};

class FakeCore final : public app::CoreSupervisor {
 public:
  MihomoStatus current = MihomoStatus::disconnected;
  MihomoStatus status() const override { return current; }
  SharedResult<> stop() override { return SharedResult<>::completed(); }
  void set(MihomoStatus next) {
    current = next;
    emit stateChanged();
  }
};

// Only the switch matters to the power keeper; the rest answers "nothing".
class FakeSharing final : public app::NetworkSharingService {
 public:
  bool on = false;
  bool loading() const override { return false; }
  bool serviceFailed() const override { return false; }
  bool enabled() const override { return on; }
  bool busy() const override { return false; }
  bool serviceMode() const override { return false; }
  bool serviceSupported() const override { return false; }
  bool allowLan() const override { return false; }
  QString lanNetworks() const override { return {}; }
  std::optional<QString> error() const override { return std::nullopt; }
  QString interfaceName() const override { return {}; }
  QString deviceName() const override { return {}; }
  QString deviceId() const override { return {}; }
  QList<QString> servers() const override { return {}; }
  bool nodeEnabled(const QString&) const override { return false; }
  app::SharingChannelState stateFor(const QString&) const override { return app::SharingChannelState::off; }
  std::optional<QString> errorFor(const QString&) const override { return std::nullopt; }
  bool canUse(const QString&, const QString&) const override { return false; }
  int onlineCount() const override { return 0; }
  bool hasUsableLocalSharingLink() const override { return false; }
  SharedResult<> setEnabled(bool) override { return SharedResult<>::completed(); }
  SharedResult<> setNodeEnabled(const QString&, bool) override { return SharedResult<>::completed(); }
  SharedResult<> setServiceMode(bool) override { return SharedResult<>::completed(); }
  SharedResult<> setLanAccess(bool, const QString&) override { return SharedResult<>::completed(); }
  SharedResult<> shutdown() override { return SharedResult<>::completed(); }
  void set(bool next) {
    on = next;
    emit changed();
  }
};

// The nodes holders ask the free-subscription transport which URLs it manages.
class NoFreeTransport final : public FreeSubscriptionTransport {
 public:
  bool isManagedUrl(const QString&) const override { return false; }
  SharedResult<nlohmann::ordered_json> catalog() override {
    return SharedResult<nlohmann::ordered_json>::failed(std::make_exception_ptr(std::runtime_error("none")));
  }
  SharedResult<QString> fetchVerifiedSubscription(const QString&, FreeSecureSend) override {
    return SharedResult<QString>::failed(std::make_exception_ptr(std::runtime_error("none")));
  }
};

class AppProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxStore::instance().setFolder(test::sandboxRoot() + "/Documents");
    test::await([]() -> QCoro::Task<> {
      auto opening = BoxStore::instance().open("settings");
      co_await opening;
    }());
    services = std::make_unique<ServiceContainer>();
    app::registerApplicationProviders(*services, &host.app);
    services->set<SystemProxy>(std::make_unique<test::FakeSystemProxy>());
  }

  Host host;
  std::unique_ptr<ServiceContainer> services;
};

TEST_F(AppProvidersTest, PowerIsKeptWhileTheCoreIsInUseOrSharingIsOn) {
  auto& core = static_cast<FakeCore&>(services->set<app::CoreSupervisor>(std::make_unique<FakeCore>()));
  auto& sharing =
      static_cast<FakeSharing&>(services->set<app::NetworkSharingService>(std::make_unique<FakeSharing>()));
  auto& power = static_cast<app::AppNetworkPower&>(services->get<app::NetworkPowerHolder>());
  test::settle(power.provider().lastWish());
  EXPECT_FALSE(power.provider().keeper().applied()) << "nothing runs at first";

  struct Case {
    const char* name;
    MihomoStatus status;
    bool sharing;
    bool needed;
  } cases[] = {
      {"connecting", MihomoStatus::connecting, false, true},
      {"connected", MihomoStatus::connected, false, true},
      {"recovering", MihomoStatus::recovering, false, true},
      {"disconnecting", MihomoStatus::disconnecting, false, true},
      {"disconnected", MihomoStatus::disconnected, false, false},
      {"error", MihomoStatus::error, false, false},
      {"disconnected while sharing", MihomoStatus::disconnected, true, true},
      {"error while sharing", MihomoStatus::error, true, true},
      {"sharing turned off", MihomoStatus::error, false, false},
  };
  for (const Case& c : cases) {
    core.set(c.status);
    sharing.set(c.sharing);
    test::settle(power.provider().lastWish());
    EXPECT_EQ(power.provider().keeper().applied(), c.needed) << c.name;
    ASSERT_FALSE(host.calls.isEmpty()) << c.name;
    EXPECT_EQ(host.calls.last(),
              QStringLiteral("zelk/network_power setNeeded ") + (c.needed ? "true" : "false"))
        << c.name;
  }

  core.set(MihomoStatus::connected);
  test::settle(power.provider().lastWish());
  services->dispose();
  test::drainEvents();
  EXPECT_EQ(host.calls.last(), QStringLiteral("zelk/network_power setNeeded false"))
      << "the container's end releases the host's power request";
}

TEST_F(AppProvidersTest, TheFramesSupervisorIsTheOneBridgeWithTheHostsGuard) {
  app::CoreSupervisor& supervisor = services->get<app::CoreSupervisor>();
  MihomoBridge& bridge = mihomoBridgeProvider(*services);
  EXPECT_EQ(supervisor.status(), MihomoStatus::disconnected);

  int changes = 0;
  QObject::connect(&supervisor, &app::CoreSupervisor::stateChanged, [&changes] { ++changes; });
  // The desktop's proxy goes back before the core ends, so no request meets
  // a closed port; the host's guard follows the core. One record shows both.
  auto& proxy = static_cast<test::FakeSystemProxy&>(services->get<SystemProxy>());
  proxy.onDisable = [this] {
    host.calls << QStringLiteral("system proxy disable");
    return SharedResult<>::completed();
  };
  SharedResult<> stopping = supervisor.stop();
  ASSERT_TRUE(test::settle(stopping));
  EXPECT_FALSE(stopping.isFailed());
  EXPECT_EQ(proxy.calls, QStringList{QStringLiteral("disable")})
      << "the stop gives the desktop's proxy back through the container's system proxy";
  EXPECT_GT(changes, 0) << "the bridge's state changes reach the frame";
  EXPECT_EQ(supervisor.status(), bridge.state().value().status);
  const qsizetype proxyAt = host.calls.indexOf(QStringLiteral("system proxy disable"));
  const qsizetype guardAt = host.calls.indexOf(QStringLiteral("zelk/tun_guard disable"));
  EXPECT_NE(guardAt, -1) << "stopping goes through the host's guard: " << host.calls.join(", ").toStdString();
  EXPECT_LT(proxyAt, guardAt) << host.calls.join(", ").toStdString();
}

TEST_F(AppProvidersTest, TheDashboardListsFollowTheNodeAndPolicyHolders) {
  test::await([]() -> QCoro::Task<> {
    auto opening2 = BoxStore::instance().open("nodes_cache");
    co_await opening2;
  }());
  services->set<FreeSubscriptionTransport>(std::make_unique<NoFreeTransport>());
  DashboardLists& lists = services->get<DashboardLists>();
  int changes = 0;
  QObject::connect(&lists, &DashboardLists::changed, [&changes] { ++changes; });
  EXPECT_TRUE(test::waitUntil([&lists] { return lists.nodes().has_value(); }))
      << "the node list loads from the empty cache";
  EXPECT_TRUE(lists.nodes()->empty());
  EXPECT_TRUE(test::waitUntil([&lists] { return lists.activePolicyName().has_value(); }))
      << "with no stored choice the first policy of the list is the active one";
  EXPECT_FALSE(lists.activePolicyName()->isEmpty());
  EXPECT_GT(changes, 0);
}

TEST_F(AppProvidersTest, TheConnectionControllerWorksOverTheContainersHolders) {
  test::await([]() -> QCoro::Task<> {
    auto opening3 = BoxStore::instance().open("nodes_cache");
    co_await opening3;
  }());
  test::await([]() -> QCoro::Task<> {
    auto opening4 = BoxStore::instance().open("process_rules");
    co_await opening4;
  }());
  services->set<FreeSubscriptionTransport>(std::make_unique<NoFreeTransport>());
  FakeClock clock;
  registerConnectServices(*services, clock);

  app::DesktopConnectionController& frame = services->get<app::DesktopConnectionController>();
  EXPECT_EQ(&frame, &desktopConnectionControllerProvider(*services));
  EXPECT_EQ(&services->get<OutletState>(), &connectionOutletStateProvider(*services))
      << "the dashboard reads the controller's outlet";
  EXPECT_FALSE(services->get<CurrentSubscriptionSource>().value());

  SharedResult<> connecting = frame.connect();
  ASSERT_TRUE(test::settle(connecting));
  EXPECT_TRUE(connecting.isFailed());
  try {
    connecting.get();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Select a node or node group first");
  }
  EXPECT_EQ(mihomoBridgeProvider(*services).state().value().status, MihomoStatus::disconnected);
}

// The latency and egress probes go to the URL of the "node_probe_url" key, read
// at every test: a local origin answering 204 reads as answering, and a
// changed key is the next test's URL without a restart.
TEST_F(AppProvidersTest, TheProbesGoToTheStoredProbeUrlReadAtEveryTest) {
  AppStorage& storage = appStorageProvider(*services);
  const MihomoHostHooks& hooks = services->get<MihomoHostHooks>();
  ASSERT_TRUE(hooks.probeUrl);
  const std::string shipped = "https://cp.cloudflare.com/generate_204";
  EXPECT_EQ(defaultNodeProbeUrl().toStdString(), shipped) << "absent: shipped";

  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);
  Node node;
  node.id = 1;
  node.name = QStringLiteral("local");
  node.server = QStringLiteral("127.0.0.1");
  node.port = upstream.listenPort();
  node.protocol = NodeProtocol::socks5;
  node.link = QStringLiteral("socks5://127.0.0.1:%1#local").arg(upstream.listenPort());

  test::HttpTestServer first;
  test::HttpTestServer second;
  for (test::HttpTestServer* origin : {&first, &second}) {
    const QString url = QStringLiteral("http://127.0.0.1:%1/204").arg(origin->listenPort());
    SCOPED_TRACE(url.toStdString());
    ASSERT_TRUE(test::settle(storage.box().put(QString::fromLatin1(kNodeProbeUrlKey), url)));
    EXPECT_EQ(hooks.probeUrl().toStdString(), url.toStdString()) << "the selected outlet's delay test";
    const int before = origin->requests();
    NodeConnectivityTester tester(test::binDir() + QStringLiteral("/mihomo"), defaultNodeProbeUrl());
    const NodeLatencies latencies = test::await(tester.test({node}), 60000);
    ASSERT_EQ(latencies.size(), 1u);
    EXPECT_GT(latencies.begin()->second, 0) << "a 204 answer reads as answering";
    EXPECT_GT(origin->requests(), before);
  }

  // A value that may not hold a probe URL falls back to the shipped one.
  for (const QString& stored :
       {QString(), QStringLiteral("http://probe.example/204"), QStringLiteral("ftp://127.0.0.1/204"),
        QStringLiteral("https://u:p@h.example/")}) {
    ASSERT_TRUE(test::settle(storage.box().put(QString::fromLatin1(kNodeProbeUrlKey), stored)));
    EXPECT_EQ(hooks.probeUrl().toStdString(), shipped) << stored.toStdString();
  }
}

// A restart with more rights: the new copy waits for this one's instance, so
// this one must end through the ordered shut-down, and the relaunch step
// completes only when that shut-down has.
TEST(RelaunchExit, RunsTheOrderedShutDownAndWaitsForIt) {
  ServiceContainer services;
  SharedResult<> shutDown;
  int runs = 0;
  services.set(std::make_unique<ProgramExit>(ProgramExit{[&] {
    ++runs;
    return shutDown;
  }}));
  SharedResult<> relaunch = SharedResult<>::run(relaunchExit(services)());
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(relaunch.isDone()) << "the step waits for the shut-down";
  shutDown.complete();
  ASSERT_TRUE(test::settle(relaunch));
  EXPECT_FALSE(relaunch.isFailed());
}

}  // namespace
}  // namespace zelk
