/*
 * Checks how traffic is tied to nodes and recorded over time: the key that identifies a node, the
 * matching of names, and the recorder that polls the core. In the recorder tests step() moves a
 * fake clock and drains the event loop; a due tick asks the fake core for an answer, which the
 * recorder puts into the store, bumping the revision when usage has grown. Tests steer the answers
 * through fixture fields, which are read while a request runs, so they can change between steps.
 */
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "features/traffic/providers/traffic_providers.h"
#include "tests/features/traffic/support/settings_box.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

// The protocol is fixed to shadowsocks, which a key built without a link spells as "ss".
Node node(QString name, QString link, QString country = {}, QString server = {}, int port = 0) {
  Node n;
  n.name = std::move(name);
  n.link = std::move(link);
  n.country = std::move(country);
  n.protocol = NodeProtocol::shadowsocks;
  n.server = std::move(server);
  n.port = port;
  return n;
}

QString sha(const char* text) {
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

TEST(StableNodeUsageKeyTest, FollowsTheLinkButNotItsDisplayName) {
  // The link is trimmed and cut at its first '#', so "#Osaka#2" goes as a whole. When nothing is
  // left of it, the key falls back to protocol, server and port, with the server trimmed and in
  // lower case.
  struct Case {
    const char* name;
    Node node;
    QString key;
  } cases[] = {
      {"link hashed without the fragment", node("A", " ss://abc@h:1#Tokyo "), "node:" + sha("ss://abc@h:1")},
      {"renamed link keeps its key", node("B", "ss://abc@h:1#Osaka#2"), "node:" + sha("ss://abc@h:1")},
      {"no link: protocol, server, port", node("C", "", {}, " Host.Example ", 443),
       "node:ss:host.example:443"},
      {"a link that is only a fragment", node("D", "#x", {}, "h", 1), "node:ss:h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stableNodeUsageKey(c.node), c.key);
  }
}

TEST(TrafficNodeIdentitiesTest, LaterNodesOfTheSameNameWinAndNamesStayExact) {
  const TrafficNodeIdentities ids = trafficNodeIdentities(
      {node("Tokyo", "ss://1", "JP"), node("Tokyo", "ss://2", ""), node(" Paris", "ss://3")});
  // The later "Tokyo" replaces the whole entry: its empty country wins over "JP" instead of being
  // filled from the first node.
  EXPECT_EQ(ids.value("Tokyo").key, "node:" + sha("ss://2"));
  EXPECT_EQ(ids.value("Tokyo").country, "");
  EXPECT_TRUE(ids.contains(" Paris"));
  EXPECT_FALSE(ids.contains("Paris"));
}

TEST(TrafficTopNodesTest, FillsMissingCountriesFromTheNodeList) {
  const std::vector<TrafficUsageItem> items =
      withNodeCountries({{"tokyo ", 5, ""}, {"Paris", 4, "FR"}, {"Lost", 3, ""}},
                        {node(" Tokyo", "", "JP"), node("paris", "", "DE"), node("TOKYO", "", "KR")});
  // Names match here without regard to case or outer blanks, and the last matching node wins, so
  // "KR" beats "JP". A country that is already set stays: Paris keeps "FR" although the node says
  // "DE".
  EXPECT_EQ(items[0].country, "KR");
  EXPECT_EQ(items[1].country, "FR");
  EXPECT_EQ(items[2].country, "");
}

// Tests hold their recorder in a local variable, so it is gone before the store, the revision and
// the clock it works with.
class TrafficRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box = test::openSettingsBox(boxes);
    storage = std::make_unique<AppStorage>(box);
    store = std::make_unique<TrafficUsageStore>(*storage, clock);
  }

  std::unique_ptr<TrafficUsageRecorder> makeRecorder() {
    return std::make_unique<TrafficUsageRecorder>(
        clock,
        [this]() -> QCoro::Task<Json> {
          // Counted before the delay, so the number tells how many requests were started, not how
          // many were answered.
          ++requests;
          const Millis delay = answerDelay;
          if (delay.count() > 0) {
            auto sleeping = clock.sleep(delay);
            co_await sleeping;
          }
          if (failing) throw std::runtime_error("core not running");
          if (body) co_return *body;
          co_return Json{{"zelkTraffic", {{"version", 1}, {"session", "s"}, {"outbounds", outbounds}}}};
        },
        [this] { return nodes; }, *store, revision);
  }
  // Time moves first, then the event loop runs, because a due reading finishes in coroutines that
  // need it.
  void step(Millis by) {
    clock.advance(by);
    test::drainEvents();
  }

  FakeClock clock;
  BoxStore boxes{clock, std::make_shared<test::FaultyFileSystem>()};
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<TrafficUsageStore> store;
  TrafficRevision revision;
  Json outbounds = Json::object();
  std::optional<Json> body;  // the whole answer, when set
  std::vector<Node> nodes;
  Millis answerDelay{0};
  bool failing = false;
  int requests = 0;
};

TEST_F(TrafficRecorderTest, RecordsEveryTwoSecondsAndBumpsOnlyOnGrowth) {
  nodes = {node("Tokyo", "ss://t", "JP")};
  outbounds = {{"Tokyo", {{"upload", 10}, {"download", 20}}}};
  auto recorder = makeRecorder();
  // Creating the recorder asks for nothing; the first request comes with the tick at exactly 2000
  // ms.
  step(Millis(1999));
  EXPECT_EQ(requests, 0);
  step(Millis(1));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(revision.value(), 1u);
  step(Millis(2000));
  EXPECT_EQ(requests, 2);
  // The second reading brings the same counters, so there is no growth and no bump. The stored
  // figure is 10 + 20 = 30.
  EXPECT_EQ(revision.value(), 1u);
  EXPECT_EQ(store->topNodes().front(), (TrafficUsageItem{"Tokyo", 30, "JP"}));
}

Json trafficConnection(const char* id, std::vector<std::string> chains, int upload, int download) {
  return {{"id", id}, {"chains", chains}, {"upload", upload}, {"download", download}};
}

// The counters are running totals of one session, not the amount since the last reading.
Json trafficBlock(int tokyoUp, int tokyoDown, int directUp, int directDown) {
  return Json{{"zelkTraffic",
               {{"version", 1},
                {"session", "s"},
                {"outbounds",
                 {{"Tokyo", {{"upload", tokyoUp}, {"download", tokyoDown}}},
                  {"DIRECT", {{"upload", directUp}, {"download", directDown}}}}}}}};
}

// The expected figures are bytes, upload plus download, after the last answer.
struct UsageSourceCase {
  const char* name;
  std::vector<Json> answers;  // one per reading
  std::int64_t tokyo;
  std::int64_t direct;
  bool estimated;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const UsageSourceCase& c, std::ostream* os) { *os << c.name; }

class TrafficRecorderSourceTest : public TrafficRecorderTest,
                                  public ::testing::WithParamInterface<UsageSourceCase> {};

// Our core counts bytes per outbound; a stock core only lists its
// connections, whose growth between readings stands in, marked as estimated.
TEST_P(TrafficRecorderSourceTest, RecordsUsageWithAndWithoutTheCoresOwnCounters) {
  const UsageSourceCase& c = GetParam();
  nodes = {node("Tokyo", "ss://t", "JP")};
  auto recorder = makeRecorder();
  for (const Json& answer : c.answers) {
    // Set before the step, since the request made during the step reads it.
    body = answer;
    step(Millis(2000));
  }
  EXPECT_EQ(revision.value(), 2u);
  ASSERT_FALSE(store->topNodes().empty());
  EXPECT_EQ(store->topNodes().front(), (TrafficUsageItem{"Tokyo", c.tokyo, "JP"}));
  const TrafficSummary summary = store->summary();
  EXPECT_EQ(summary.totalDirect, c.direct);
  EXPECT_EQ(summary.totalProxy, c.tokyo);
  EXPECT_EQ(summary.estimated, c.estimated);
}

// Core counters are totals, so the last reading decides: 20 + 55 = 75 and 1 + 2 = 3. From
// connections, c1 at 65 plus c3 at 10 gives 75, and c2 at 2 plus c4 at 1 gives 3. The first name
// in a chain is the one credited, so "Proxy" gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Sources, TrafficRecorderSourceTest,
    ::testing::Values(
        UsageSourceCase{
            "CoreCounters", {trafficBlock(10, 20, 1, 1), trafficBlock(20, 55, 1, 2)}, 75, 3, false},
        // c1 grows from (10, 20) to (15, 50); c2 closed after its first
        // reading and counts up to it; c3 opened in between and counts whole.
        UsageSourceCase{
            "StockCoreConnections",
            {Json{{"connections",
                   {trafficConnection("c1", {"Tokyo", "Proxy"}, 10, 20),
                    trafficConnection("c2", {"DIRECT"}, 1, 1)}}},
             Json{{"connections",
                   {trafficConnection("c1", {"Tokyo", "Proxy"}, 15, 50),
                    trafficConnection("c3", {"Tokyo"}, 5, 5), trafficConnection("c4", {"DIRECT"}, 0, 1)}}}},
            75,
            3,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrafficRecorderTest, AStoppedCoreChangesNothing) {
  failing = true;
  auto recorder = makeRecorder();
  for (int i = 0; i < 3; ++i) step(Millis(2000));
  // A failed reading does not stop the recorder; it asks again at each tick.
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(revision.value(), 0u);
  EXPECT_FALSE(box->get(TrafficUsageStore::kStorageKey).has_value());
}

TEST_F(TrafficRecorderTest, ASlowCoreGivesOneRecordingPerAnswer) {
  answerDelay = Millis(5000);
  outbounds = {{"DIRECT", {{"upload", 1}, {"download", 0}}}};
  auto recorder = makeRecorder();
  // The request starts at 2 s and takes 5 s. The ticks at 4 s and 6 s fall into that wait and must
  // not start a second one.
  for (int i = 0; i < 6; ++i) step(Millis(1000));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(revision.value(), 0u);
  step(Millis(1000));  // the answer lands at 7 s
  EXPECT_EQ(revision.value(), 1u);
  EXPECT_FALSE(recorder->busy());
}

TEST_F(TrafficRecorderTest, TheDayChangeMovesTheRevision) {
  // With the core failing no usage can grow, so a bump can come from nothing but the date.
  failing = true;
  clock.setWallTime(WallTime(std::chrono::seconds(1'800'000'000)));
  auto recorder = makeRecorder();
  step(Millis(2000));
  EXPECT_EQ(revision.value(), 0u);
  clock.setWallTime(clock.now() + std::chrono::hours(24));
  step(Millis(2000));
  EXPECT_EQ(revision.value(), 1u);
  // Another tick on the same new day must not bump again.
  step(Millis(2000));
  EXPECT_EQ(revision.value(), 1u);
}

TEST_F(TrafficRecorderTest, ARecordingThatOutlivesTheRecorderTouchesNothing) {
  answerDelay = Millis(3000);
  outbounds = {{"DIRECT", {{"upload", 1}, {"download", 0}}}};
  auto recorder = makeRecorder();
  step(Millis(2000));
  // The request sent at 2 s is still waiting for its answer, which arrives at 5 s when its
  // recorder is gone.
  recorder.reset();
  step(Millis(5000));
  EXPECT_EQ(revision.value(), 0u);
}

}  // namespace
}  // namespace zelk
