#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "features/connections/services/connections_service.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

class FakeScanner final : public ProcessScanner {
 public:
  std::vector<RunningProcess> processes;
  bool scanFails = false;
  bool iconsFail = false;
  IconMap icons;  // lower-case path to icon
  int scanCalls = 0;
  std::vector<QStringList> iconCalls;

  SharedResult<std::vector<RunningProcess>> scanRunning() override {
    ++scanCalls;
    if (scanFails) return SharedResult<std::vector<RunningProcess>>::failed(fail());
    return SharedResult<std::vector<RunningProcess>>::completed(processes);
  }
  SharedResult<std::vector<InstalledApp>> scanInstalled() override {
    return SharedResult<std::vector<InstalledApp>>::completed({});
  }
  SharedResult<IconMap> iconsForExecutables(QStringList paths) override {
    iconCalls.push_back(paths);
    if (iconsFail) return SharedResult<IconMap>::failed(fail());
    IconMap found;
    for (const QString& p : paths) {
      if (icons.contains(p.toLower())) found.insert(p.toLower(), icons.value(p.toLower()));
    }
    return SharedResult<IconMap>::completed(found);
  }

 private:
  static std::exception_ptr fail() { return std::make_exception_ptr(std::runtime_error("scan failed")); }
};

const QString kAppPath = QStringLiteral("/opt/apps/Browser");

Json connection(const char* id, Json metadata) {
  return Json{
      {"id", id}, {"metadata", std::move(metadata)}, {"chains", {"Tokyo"}}, {"upload", 1}, {"download", 2}};
}

class ConnectionsServiceTest : public ::testing::Test {
 protected:
  ConnectionsServiceTest()
      : service(ConnectionsController{
                    .getConnections = [this]() -> QCoro::Task<QByteArray> {
                      ++requests;
                      if (controllerFails) throw std::runtime_error("mihomo controller 请求失败");
                      QByteArray text = QByteArray::fromStdString(answer.dump());
                      co_return text;
                    },
                    .closeConnection = [this](QString id) -> QCoro::Task<> {
                      closed.push_back(id);
                      co_return;
                    },
                    .closeAllConnections = [this]() -> QCoro::Task<> {
                      closed.push_back(QStringLiteral("*"));
                      co_return;
                    },
                },
                scanner, clock) {}

  ConnectionsSnapshot fetch() { return test::await(service.fetchSnapshot()); }
  void setConnections(std::vector<Json> list) { answer = Json{{"connections", list}, {"downloadTotal", 9}}; }

  FakeClock clock;
  FakeScanner scanner;
  Json answer = Json::object();
  bool controllerFails = false;
  int requests = 0;
  QStringList closed;
  ConnectionsService service;
};

TEST_F(ConnectionsServiceTest, WithoutProcessInformationNothingIsScanned) {
  setConnections({connection("a", {{"host", "x.test"}})});
  const ConnectionsSnapshot snapshot = fetch();
  EXPECT_EQ(scanner.scanCalls, 0);
  EXPECT_TRUE(scanner.iconCalls.empty());
  ASSERT_EQ(snapshot.connections.size(), 1u);
  EXPECT_EQ(snapshot.downloadTotal, 9);
}

TEST_F(ConnectionsServiceTest, ScansAtMostOnceEveryFiveSecondsOfMonotonicTime) {
  setConnections({connection("a", {{"processID", 7}})});
  fetch();
  clock.advance(Millis(3000));
  fetch();
  EXPECT_EQ(scanner.scanCalls, 1);
  clock.setWallTime(clock.now() - std::chrono::hours(5));  // the wall clock set back
  clock.advance(Millis(2000));
  fetch();
  EXPECT_EQ(scanner.scanCalls, 2);
}

TEST_F(ConnectionsServiceTest, FillsOnlyTheMissingProcessFields) {
  scanner.processes = {
      {"first.exe", 7, kAppPath, ""},
      {"Browser", 8, "", ""},
      {"browser.exe", 9, "/elsewhere/browser", "/icons/b.png"},  // same name, with an icon: replaces
      {"Browser", 10, "/third/browser", "/icons/c.png"},         // the stored one has an icon: stays
  };
  setConnections({
      connection("by id, own name kept", {{"processID", 7}, {"process", "Mine"}}),
      connection("by name in another case", {{"process", " BROWSER.EXE "}}),
      connection("unknown", {{"process", "ghost"}}),
  });
  const ConnectionsSnapshot s = fetch();
  EXPECT_EQ(s.connections[0].process, "Mine");
  EXPECT_EQ(s.connections[0].processPath, kAppPath);
  EXPECT_EQ(s.connections[1].process, "BROWSER.EXE");
  EXPECT_EQ(s.connections[1].processPath, "/elsewhere/browser");
  EXPECT_EQ(s.connections[1].iconPath, "/icons/b.png");
  EXPECT_EQ(s.connections[2].processPath, "");
}

// Connections that share their process texts are looked up together; one
// whose id names another process still gets that one.
TEST_F(ConnectionsServiceTest, ConnectionsOfOneProcessNameAreFilledByTheirOwnIds) {
  scanner.processes = {
      {"first.exe", 7, kAppPath, "/icons/f.png"},
      {"Browser", 8, "/opt/other/browser", "/icons/b.png"},
  };
  setConnections({
      connection("a", {{"process", "Browser"}}),
      connection("b", {{"process", "Browser"}, {"processID", 7}}),
      connection("c", {{"process", "Browser"}}),
      connection("d", {{"process", "Browser"}, {"processID", 7}}),
  });
  const ConnectionsSnapshot s = fetch();
  ASSERT_EQ(s.connections.size(), 4u);
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_EQ(s.connections[i].processPath, "/opt/other/browser") << i;
    EXPECT_EQ(s.connections[i].iconPath, "/icons/b.png") << i;
  }
  for (const std::size_t i : {1u, 3u}) {
    EXPECT_EQ(s.connections[i].process, "Browser") << i;
    EXPECT_EQ(s.connections[i].processPath, kAppPath) << i;
    EXPECT_EQ(s.connections[i].iconPath, "/icons/f.png") << i;
  }
}

TEST_F(ConnectionsServiceTest, AsksForEachIconOnceAndRetriesMissingOnesEveryThirtySeconds) {
  const QString noIcon = kAppPath + QStringLiteral("2");
  scanner.icons.insert(kAppPath.toLower(), QStringLiteral("/icons/app.png"));
  setConnections({connection("a", {{"processPath", kAppPath.toStdString()}}),
                  connection("b", {{"processPath", kAppPath.toStdString()}}),
                  connection("c", {{"processPath", noIcon.toStdString()}})});
  ConnectionsSnapshot s = fetch();
  ASSERT_EQ(scanner.iconCalls.size(), 1u);
  EXPECT_EQ(scanner.iconCalls[0], (QStringList{kAppPath, noIcon}));
  EXPECT_EQ(s.connections[0].iconPath, "/icons/app.png");  // process not found, own path cached
  EXPECT_EQ(s.connections[1].iconPath, "/icons/app.png");
  clock.advance(Millis(29000));
  fetch();
  EXPECT_EQ(scanner.iconCalls.size(), 1u);
  clock.advance(Millis(1000));
  fetch();
  ASSERT_EQ(scanner.iconCalls.size(), 2u);
  EXPECT_EQ(scanner.iconCalls[1], QStringList{noIcon});
}

TEST_F(ConnectionsServiceTest, SendsOnlyPlatformExecutablesForIcons) {
  struct Case {
    const char* path;
    bool wanted;
  } cases[] = {
      {"/usr/bin/curl", true},
      {" /opt/App Name/run.sh ", true},
      {"curl", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ConnectionsService::wantsIcon(QString::fromUtf8(c.path).trimmed()), c.wanted);
  }
  EXPECT_NE(ConnectionsService::normalizePath(" /A/b "), ConnectionsService::normalizePath("/a/b"));
}

TEST_F(ConnectionsServiceTest, KeepsAtMostTheNewestIconsOfAnEndlessStreamOfExecutables) {
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<Json> list;
    for (int i = 0; i < 500; ++i) {
      const std::string path = kAppPath.toStdString() + std::to_string(batch * 500 + i);
      scanner.icons.insert(QString::fromStdString(path).toLower(), QStringLiteral("/i.png"));
      list.push_back(connection("x", {{"processPath", path}}));
    }
    setConnections(list);
    fetch();
  }
  EXPECT_EQ(service.iconCacheSize(), ConnectionsService::kIconCacheCapacity);
  EXPECT_LE(service.iconAttemptCount(), ConnectionsService::kIconCacheCapacity);
}

TEST_F(ConnectionsServiceTest, FailuresOfTheScannerAreQuietAndOfTheControllerNot) {
  scanner.scanFails = true;
  scanner.iconsFail = true;
  setConnections({connection("a", {{"processID", 3}, {"processPath", kAppPath.toStdString()}})});
  EXPECT_EQ(fetch().connections.size(), 1u);
  controllerFails = true;
  EXPECT_ANY_THROW(fetch());
  answer = Json::array();
  controllerFails = false;
  EXPECT_TRUE(fetch().connections.empty());
}

TEST_F(ConnectionsServiceTest, ClosesThroughTheController) {
  test::await(service.close(QStringLiteral("abc")));
  test::await(service.closeAll());
  EXPECT_EQ(closed, (QStringList{"abc", "*"}));
}

}  // namespace
}  // namespace zelk
