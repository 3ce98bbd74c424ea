#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "features/connections/providers/connections_providers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

Connection conn(QString id, QStringList chains, QString host = {}, std::int64_t pid = 0, QString process = {},
                QString ip = {}, QString payload = {}) {
  Connection c;
  c.id = std::move(id);
  c.chains = std::move(chains);
  c.host = std::move(host);
  c.pid = pid;
  c.process = std::move(process);
  c.destinationIP = std::move(ip);
  c.destinationPort = QStringLiteral("443");
  c.rulePayload = std::move(payload);
  return c;
}

const std::vector<Connection> kList = {
    conn("1", {"Tokyo"}, "Video.Example.com", 120, "Browser"),
    conn("2", {"DIRECT"}, "", 0, "", "10.0.0.1"),
    conn("3", {"reject"}, "ads.test"),
    conn("4", {"REJECT-DROP"}, "drop.test", 7),
    conn("5", {}, "nochain.test", 8, "", "", "geosite:private"),
};

QStringList ids(const std::vector<Connection>& list) {
  QStringList out;
  for (const Connection& c : list) out << c.id;
  return out;
}

TEST(ConnectionsFilterTest, MatchesRouteAndSearchText) {
  struct Case {
    const char* name;
    ConnectionsFilter filter;
    QStringList kept;
  } cases[] = {
      {"all", {}, {"1", "2", "3", "4", "5"}},
      {"proxy keeps REJECT-DROP", {"", ConnectionFilter::proxy}, {"1", "4"}},
      {"direct", {"", ConnectionFilter::direct}, {"2"}},
      {"reject in lower case", {"", ConnectionFilter::reject}, {"3"}},
      {"host without case and blanks", {"  video.EXAMPLE ", ConnectionFilter::all}, {"1"}},
      {"ip", {"10.0", ConnectionFilter::all}, {"2"}},
      {"process name", {"brow", ConnectionFilter::all}, {"1"}},
      {"pid only whole", {"12", ConnectionFilter::all}, {}},
      {"pid whole", {"120", ConnectionFilter::all}, {"1"}},
      {"zero matches pid 0 and any zero in the texts", {"0", ConnectionFilter::all}, {"2", "3"}},
      {"the port is not searched", {"443", ConnectionFilter::all}, {}},
      {"rule payload", {"private", ConnectionFilter::all}, {"5"}},
      {"route and search together", {"test", ConnectionFilter::proxy}, {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(filterConnections(kList, c.filter)), c.kept);
  }
}

TEST(ConnectionsFilterTest, CountsIgnoreTheFilterAndChainlessConnections) {
  EXPECT_EQ(countConnections(kList), (ConnectionCounts{5, 2, 1, 1}));
  EXPECT_EQ(countConnections({}), (ConnectionCounts{}));
}

class ConnectionsPollerTest : public ::testing::Test {
 protected:
  ConnectionsPollerTest()
      : poller(
            [this]() -> QCoro::Task<ConnectionsSnapshot> {
              ++fetches;
              const Millis delay = fetchDelay;
              const bool fails = failing;
              const ConnectionsSnapshot result = next;
              if (delay.count() > 0) {
                auto sleeping = clock.sleep(delay);
                co_await sleeping;
              }
              if (fails) throw std::runtime_error("connection refused");
              co_return result;
            },
            [this] { return paused.value(); }, clock),
        filtered(poller, filter),
        counts(poller) {}

  void step(Millis by) {
    clock.advance(by);
    test::drainEvents();
  }

  FakeClock clock;
  ConnectionsPaused paused;
  ConnectionsFilterState filter;
  ConnectionsSnapshot next{kList, 10, 20};
  Millis fetchDelay{0};
  bool failing = false;
  int fetches = 0;
  ConnectionsPoller poller;
  FilteredConnections filtered;
  ConnectionCountsState counts;
};

TEST_F(ConnectionsPollerTest, StartsOnFirstWatchAndFetchesEverySecond) {
  EXPECT_FALSE(poller.value().has_value());
  EXPECT_TRUE(filtered.value().empty());
  EXPECT_EQ(counts.value(), ConnectionCounts{});
  poller.watch();
  test::drainEvents();
  EXPECT_EQ(fetches, 1);
  ASSERT_TRUE(poller.value().has_value());
  EXPECT_EQ(poller.value()->downloadTotal, 10);
  EXPECT_EQ(counts.value().total, 5);
  step(Millis(1000));
  EXPECT_EQ(fetches, 2);
  poller.watch();
  EXPECT_EQ(fetches, 2);
}

TEST_F(ConnectionsPollerTest, PausedMakesNoRequestAndResumingFetchesWithinASecond) {
  paused.set(true);
  poller.watch();
  step(Millis(3000));
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(poller.value()->connections.empty());
  paused.set(false);
  step(Millis(1000));
  EXPECT_EQ(fetches, 1);
}

TEST_F(ConnectionsPollerTest, ASlowFetchSwallowsTheTicksWithinIt) {
  fetchDelay = Millis(2500);
  poller.watch();
  for (int i = 0; i < 2; ++i) step(Millis(1000));
  EXPECT_EQ(fetches, 1);
  step(Millis(1000));  // the fetch ended at 2.5 s; the tick at 3 s fetches again
  EXPECT_EQ(fetches, 2);
}

TEST_F(ConnectionsPollerTest, AFailedFetchShowsAnEmptyList) {
  poller.watch();
  test::drainEvents();
  failing = true;
  step(Millis(1000));
  ASSERT_TRUE(poller.value().has_value());
  EXPECT_TRUE(poller.value()->connections.empty());
  EXPECT_EQ(counts.value(), ConnectionCounts{});
}

TEST_F(ConnectionsPollerTest, InvalidatingFetchesAtOnceAndDropsTheEarlierResult) {
  fetchDelay = Millis(500);
  poller.watch();
  step(Millis(100));
  next = ConnectionsSnapshot{{kList[0]}, 1, 1};
  poller.invalidate();
  EXPECT_EQ(fetches, 2);  // the new run does not wait for the old fetch
  step(Millis(450));      // the old fetch ends: dropped
  EXPECT_TRUE(poller.value()->connections.empty());
  step(Millis(100));
  EXPECT_EQ(poller.value()->connections.size(), 1u);
}

// The filtered list is the snapshot's own list, shared, when nothing is
// filtered: every snapshot and filter in turn must show what filtering that
// snapshot gives, and a list handed out earlier (a view may still hold it)
// must keep what it held, whatever came after it.
TEST_F(ConnectionsPollerTest, TheFilteredListFollowsEachSnapshotAndFilterInTurn) {
  std::vector<Connection> moved = kList;
  moved[1].download = 5000;
  std::vector<Connection> repeated = {kList[0], kList[0], kList[1]};
  repeated[1].download = 7;
  const QStringList all = {"1", "2", "3", "4", "5"};
  struct Step {
    const char* name;
    std::vector<Connection> list;
    ConnectionsFilter filter;
    QStringList shown;
  } steps[] = {
      {"everything", kList, {}, all},
      {"the same again", kList, {}, all},
      {"a shorter list", {kList[0], kList[1]}, {}, {"1", "2"}},
      {"proxied of a longer list", kList, {{}, ConnectionFilter::proxy}, {"1", "4"}},
      {"a search among them", kList, {QStringLiteral("video"), ConnectionFilter::proxy}, {"1"}},
      {"nothing matches", kList, {QStringLiteral("nothing"), ConnectionFilter::all}, {}},
      {"everything after nothing", kList, {}, all},
      {"a counter moved", moved, {}, all},
      {"a repeated id", repeated, {}, {"1", "1", "2"}},
      {"the repeated id searched", repeated, {QStringLiteral("video"), ConnectionFilter::all}, {"1", "1"}},
      {"the first list again", kList, {}, all},
      {"an empty snapshot", {}, {}, {}},
  };
  poller.watch();
  test::drainEvents();
  int changes = 0;
  QObject::connect(&filtered, &StateNotifier::changed, [&changes] { ++changes; });
  std::vector<std::pair<ConnectionList, std::vector<Connection>>> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    changes = 0;
    next.connections = s.list;
    filter.set(s.filter);
    step(Millis(1000));
    EXPECT_EQ(ids(filtered.value()), s.shown);
    EXPECT_EQ(filtered.value(), filterConnections(s.list, s.filter));
    if (std::string_view(s.name) == "the same again") {
      EXPECT_EQ(changes, 0);
    }
    const bool unfiltered = s.filter == ConnectionsFilter{};
    EXPECT_EQ(filtered.value().sharesWith(poller.value().connections()), unfiltered);
    held.emplace_back(filtered.value(), filterConnections(s.list, s.filter));
    for (const auto& [list, content] : held) EXPECT_EQ(list, content);
  }
}

TEST_F(ConnectionsPollerTest, FilterChangesRecomputeTheListButNotTheCounts) {
  poller.watch();
  test::drainEvents();
  filter.set(filter.value().copyWith(QStringLiteral("video")));
  EXPECT_EQ(ids(filtered.value()), QStringList{"1"});
  filter.set(filter.value().copyWith(std::nullopt, ConnectionFilter::direct));
  EXPECT_EQ(filter.value().query, "video");
  EXPECT_TRUE(filtered.value().empty());
  EXPECT_EQ(counts.value().total, 5);
}

}  // namespace
}  // namespace zelk
