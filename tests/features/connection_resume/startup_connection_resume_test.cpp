#include <gtest/gtest.h>

#include "core/storage/app_storage.h"
#include "features/connection_resume/startup_connection_resume.h"
#include "tests/features/connection_resume/resume_test_support.h"

namespace zelk::test {
namespace {

using Json = nlohmann::ordered_json;
using Decision = std::optional<bool>;

// A store whose decision the test chooses; it records every session write.
class ScriptedResumeStore final : public app::ConnectionResumeStore {
 public:
  SharedResult<Decision> decision = SharedResult<Decision>::completed(std::nullopt);
  std::vector<bool> recorded;
  std::vector<std::pair<bool, bool>> takes;  // (resumeLegacyConnection, updated)

  SharedResult<> recordConnection(bool connected) override {
    recorded.push_back(connected);
    return SharedResult<>::completed();
  }
  SharedResult<> preserveForInstallerShutdown(bool connected) override { return recordConnection(connected); }
  SharedResult<> prepareUpdate(bool, const QString&) override { return SharedResult<>::completed(); }
  SharedResult<> cancelUpdate() override { return SharedResult<>::completed(); }
  SharedResult<Decision> takeUpdateResume(bool legacy, bool updated) override {
    takes.emplace_back(legacy, updated);
    return decision;
  }
  SharedResult<> pendingWrites() override { return SharedResult<>::completed(); }
  SharedResult<> idle() override { return pendingWrites(); }
};

// A list that loads when the test says so.
template <typename Base>
class ScriptedList final : public Base {
 public:
  SharedResult<QList<app::OutletEntry>> result;
  bool hasLoaded() const override { return result.isDone(); }
  int count() const override { return 0; }
  SharedResult<QList<app::OutletEntry>> loaded() override { return result; }
};

class CountingController final : public app::DesktopConnectionController {
 public:
  int connects = 0;
  std::exception_ptr failure;
  SharedResult<> connect() override {
    ++connects;
    if (failure) return SharedResult<>::failed(failure);
    return SharedResult<>::completed();
  }
  SharedResult<> disconnect() override { return SharedResult<>::completed(); }
  SharedResult<> selectNode(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> selectNodeGroup(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> selectPolicy(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> setSystemProxyEnabled(bool) override { return SharedResult<>::completed(); }
  SharedResult<> setKillSwitchEnabled(bool) override { return SharedResult<>::completed(); }
};

MihomoState withStatus(MihomoStatus status) {
  MihomoState state;
  state.status = status;
  if (status == MihomoStatus::connected) state.connectedSince = WallTime(std::chrono::seconds(1'800'000'000));
  return state;
}

struct StartupHarness {
  explicit StartupHarness(bool autoConnect = false, bool listsLoaded = true,
                          std::unique_ptr<app::ConnectionResumeStore> realStore = nullptr,
                          std::function<bool()> setting = {}) {
    store = &services.set<app::ConnectionResumeStore>(realStore ? std::move(realStore)
                                                                : std::make_unique<ScriptedResumeStore>());
    nodes = &services.set<app::NodesState>(std::make_unique<ScriptedList<app::NodesState>>());
    groups = &services.set<app::NodeGroupsState>(std::make_unique<ScriptedList<app::NodeGroupsState>>());
    policies = &services.set<app::PolicyListState>(std::make_unique<ScriptedList<app::PolicyListState>>());
    controller = &services.set<app::DesktopConnectionController>(std::make_unique<CountingController>());
    if (listsLoaded) loadLists();
    if (!setting) setting = [autoConnect] { return autoConnect; };
    resume = std::make_unique<StartupConnectionResume>(services, core, std::move(setting));
  }
  void loadLists() {
    static_cast<ScriptedList<app::NodesState>*>(nodes)->result.complete({});
    static_cast<ScriptedList<app::NodeGroupsState>*>(groups)->result.complete({});
    static_cast<ScriptedList<app::PolicyListState>*>(policies)->result.complete({});
  }
  ScriptedResumeStore& scripted() { return static_cast<ScriptedResumeStore&>(*store); }
  CountingController& counting() { return static_cast<CountingController&>(*controller); }

  ServiceContainer services;
  State<MihomoState> core;
  app::ConnectionResumeStore* store = nullptr;
  app::NodesState* nodes = nullptr;
  app::NodeGroupsState* groups = nullptr;
  app::PolicyListState* policies = nullptr;
  app::DesktopConnectionController* controller = nullptr;
  std::unique_ptr<StartupConnectionResume> resume;
};

struct ResumeCase {
  bool connectAfterElevation;
  std::optional<Decision> decision;  // none: the store fails
  bool autoConnect;
  bool connects;
};

TEST(StartupConnectionResume, ReconnectsAsTheDecisionAndTheSettingSay) {
  const std::vector<ResumeCase> cases = {
      {true, Decision(false), false, true},        {true, std::nullopt, false, true},
      {false, Decision(true), false, true},        {false, Decision(false), true, false},
      {false, Decision(std::nullopt), true, true}, {false, Decision(std::nullopt), false, false},
      {false, std::nullopt, true, true},           {false, std::nullopt, false, false},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "elevation " << c.connectAfterElevation << " decision "
                                    << (c.decision
                                            ? (*c.decision ? (**c.decision ? "true" : "false") : "none")
                                            : "failed")
                                    << " auto " << c.autoConnect);
    StartupHarness h(c.autoConnect);
    h.scripted().decision =
        c.decision ? SharedResult<Decision>::completed(*c.decision)
                   : SharedResult<Decision>::failed(std::make_exception_ptr(std::runtime_error("damaged")));
    awaitResult(h.resume->resumeConnectionAfterFirstFrame(c.connectAfterElevation, true, false));
    EXPECT_EQ(h.counting().connects, c.connects ? 1 : 0);
    EXPECT_EQ(h.scripted().takes, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(h.core.value().status, MihomoStatus::disconnected);
  }
}

TEST(StartupConnectionResume, ObserverRecordsSettledStatesOnly) {
  StartupHarness h;
  awaitResult(h.resume->resumeConnectionAfterFirstFrame(false, false, false));
  ASSERT_TRUE(h.scripted().recorded.empty());
  for (MihomoStatus status : {MihomoStatus::connecting, MihomoStatus::connected, MihomoStatus::recovering,
                              MihomoStatus::disconnecting, MihomoStatus::disconnected, MihomoStatus::error}) {
    h.core.set(withStatus(status));
  }
  EXPECT_EQ(h.scripted().recorded, (std::vector<bool>{true, true, false, false}));
}

TEST(StartupConnectionResume, WaitsForTheThreeListsAndSkipsWhenTheCoreMovedMeanwhile) {
  StartupHarness h(false, false);
  h.scripted().decision = SharedResult<Decision>::completed(Decision(true));
  SharedResult<> resumed = h.resume->resumeConnectionAfterFirstFrame(false, false, false);
  static_cast<ScriptedList<app::NodesState>*>(h.nodes)->result.complete({});
  static_cast<ScriptedList<app::NodeGroupsState>*>(h.groups)->result.complete({});
  drainEvents();
  EXPECT_FALSE(resumed.isDone());
  EXPECT_EQ(h.counting().connects, 0);
  static_cast<ScriptedList<app::PolicyListState>*>(h.policies)->result.complete({});
  awaitResult(resumed);
  EXPECT_EQ(h.counting().connects, 1);

  // The user pressed connect while the policy list loaded: no second connect, no error.
  StartupHarness pressed(false, false);
  pressed.scripted().decision = SharedResult<Decision>::completed(Decision(true));
  SharedResult<> second = pressed.resume->resumeConnectionAfterFirstFrame(false, false, false);
  pressed.core.set(withStatus(MihomoStatus::connecting));
  pressed.loadLists();
  awaitResult(second);
  EXPECT_EQ(pressed.counting().connects, 0);
  EXPECT_EQ(pressed.core.value().status, MihomoStatus::connecting);
}

TEST(StartupConnectionResume, CoreMovingDuringTheDecisionRecordsThePresentStateInstead) {
  StartupHarness h;
  SharedResult<Decision> pending;
  h.scripted().decision = pending;
  SharedResult<> resumed = h.resume->resumeConnectionAfterFirstFrame(true, false, false);
  h.core.set(withStatus(MihomoStatus::connected));
  pending.complete(Decision(true));
  awaitResult(resumed);
  EXPECT_EQ(h.counting().connects, 0);
  EXPECT_EQ(h.scripted().recorded, std::vector<bool>{true});
}

TEST(StartupConnectionResume, FailureBecomesTheCoreErrorStateWithoutConnectedSince) {
  // A list that fails to load.
  StartupHarness lists(false, false);
  lists.scripted().decision = SharedResult<Decision>::completed(Decision(true));
  MihomoState before = withStatus(MihomoStatus::error);
  before.connectedSince = WallTime(std::chrono::seconds(5));
  before.version = QStringLiteral("core 1");
  lists.core.set(before);
  SharedResult<> resumed = lists.resume->resumeConnectionAfterFirstFrame(false, false, false);
  static_cast<ScriptedList<app::NodesState>*>(lists.nodes)
      ->result.fail(std::make_exception_ptr(std::runtime_error("nodes file damaged")));
  awaitResult(resumed);
  EXPECT_EQ(lists.counting().connects, 0);
  EXPECT_EQ(lists.core.value().status, MihomoStatus::error);
  EXPECT_EQ(lists.core.value().errorMessage, QStringLiteral("nodes file damaged"));
  EXPECT_EQ(lists.core.value().connectedSince, std::nullopt);
  EXPECT_EQ(lists.core.value().version, QStringLiteral("core 1"));

  // A connect refused before it touched the core.
  StartupHarness refused;
  refused.scripted().decision = SharedResult<Decision>::completed(Decision(true));
  refused.counting().failure = std::make_exception_ptr(std::runtime_error("Select a node first"));
  awaitResult(refused.resume->resumeConnectionAfterFirstFrame(false, false, false));
  EXPECT_EQ(refused.core.value().status, MihomoStatus::error);
  EXPECT_EQ(refused.core.value().errorMessage, QStringLiteral("Select a node first"));
}

struct FlagCase {
  const char* name;
  QStringList arguments;
  std::optional<Json> session;
  bool autoConnect;
  bool connects;
};

// The whole start: the real store over the settings box, the command-line
// flags and the user's setting.
TEST(StartupConnectionResume, CommandLineFlagsRecordsAndTheSettingDecideTogether) {
  const Json sameOff{{"version", "1.5.0+61"}, {"connected", false}};
  const Json sameOn{{"version", "1.5.0+61"}, {"connected", true}};
  const std::vector<FlagCase> cases = {
      {"elevated relaunch while stored off", {"--connect-after-elevation"}, sameOff, false, true},
      {"same version on, no flags", {}, sameOn, false, false},
      {"same version on, updated", {"--updated"}, sameOn, false, true},
      {"setting wins without a decision", {}, sameOff, true, true},
      {"legacy update without records",
       {"--updated", "--resume-legacy-connection"},
       std::nullopt,
       false,
       true},
      {"legacy flag alone", {"--resume-legacy-connection"}, std::nullopt, false, false},
      {"older version said off, setting on",
       {},
       Json{{"version", "1.4.0+52"}, {"connected", false}},
       true,
       false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ProgramRun run(clock, QStringLiteral("1.5.0+61"));
    awaitResult(run.box->deleteKey(ConnectionResumeStore::kSessionKey));
    if (c.session) run.seed(ConnectionResumeStore::kSessionKey, *c.session);
    AppStorage storage(run.box);
    awaitResult(storage.setAutoConnectOnStart(c.autoConnect));

    StartupHarness h(false, true, std::move(run.resume), [&storage] { return storage.autoConnectOnStart(); });
    awaitResult(h.resume->resumeConnectionAfterFirstFrame(
        c.arguments.contains(QStringLiteral("--connect-after-elevation")),
        c.arguments.contains(QStringLiteral("--resume-legacy-connection")),
        c.arguments.contains(QStringLiteral("--updated"))));
    EXPECT_EQ(h.counting().connects, c.connects ? 1 : 0);
    EXPECT_EQ(run.record(ConnectionResumeStore::kSessionKey), sameOff);

    // From here on the observer keeps the record with the core.
    h.core.set(withStatus(MihomoStatus::connected));
    awaitResult(h.store->pendingWrites());
    EXPECT_EQ(run.record(ConnectionResumeStore::kSessionKey), sameOn);
  }
}

}  // namespace
}  // namespace zelk::test
