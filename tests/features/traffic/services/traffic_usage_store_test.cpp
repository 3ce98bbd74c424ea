/*
 * Tests how a usage store turns the running byte counters of a proxy core into per-day, per-month,
 * per-node and all-time totals, and when those reach the settings box. A test sets the fake wall
 * clock, feeds snapshots through record(), then checks the store's summary, timeline and ranking
 * or the Json kept in the box. Recording leaves usage pending; a flush, the end of the write
 * window, a ranking reset or the store's destruction writes it. Time and disk failures come from
 * the fixture's fakes, so results do not depend on the real date.
 */
#include <cstdlib>
#include <ctime>

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "features/traffic/services/traffic_usage_store.h"
#include "tests/features/traffic/support/settings_box.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
// 2^30 bytes, the unit of the timeline's Gb figures: a counter of kGiB has to come out there as
// 1.0.
constexpr std::int64_t kGiB = 1073741824;

// Local wall time in Berlin, where the daylight-saving switches fall.
WallTime berlin(int y, int mo, int d, int h, int mi) {
  // The zone is named here, so the instant does not depend on the process's TZ setting:
  // berlin(2026, 5, 1, 0, 30) is 22:30 UTC on 30 April.
  const QDateTime t(QDate(y, mo, d), QTime(h, mi), QTimeZone("Europe/Berlin"));
  return WallTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// Builds an answer the store accepts. Counters are running totals within a session, so repeating
// the session name adds differences, while a new name makes the full values count again.
Json reading(const char* session, Json outbounds) {
  return Json{
      {"connections", Json::array()},
      {"zelkTraffic", Json{{"version", 1}, {"session", session}, {"outbounds", std::move(outbounds)}}}};
}

// Takes Json instead of integers so that tests can put text, fractions, NaN or an object where a
// byte count belongs.
Json counters(Json up, Json down) { return Json{{"upload", std::move(up)}, {"download", std::move(down)}}; }

// gtest builds a new fixture for each test, so no store object carries over between tests. The
// rows of a table inside one test do share the store and its box, unless the loop resets them.
class TrafficUsageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dayKey() is given a wall time but no zone, so the calendar day is that of the process's
    // local zone. tzset() makes the C library take up the changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    clock.setWallTime(berlin(2026, 5, 14, 12, 0));
    box = test::openSettingsBox(boxes);
    storage = std::make_unique<AppStorage>(box);
    store = std::make_unique<TrafficUsageStore>(*storage, clock);
  }

  // Hands back the store's answer: true when the reading added bytes. False covers both a refused
  // answer and one in which nothing moved, so a test that must tell them apart looks into the box.
  bool record(Json snapshot, TrafficNodeIdentities identities = {}) {
    return test::await(store->recordSnapshot(std::move(snapshot), std::move(identities)));
  }
  // What the box holds, pending usage written first.
  Json document() {
    test::await(store->flush());
    return stored();
  }
  // Reads the box as it stands, null when the key is absent. Tests of delayed or failed writes
  // need this one, because document() would force the write they are watching for.
  Json stored() const {
    const std::optional<BoxValue> value = box->get(TrafficUsageStore::kStorageKey);
    return value ? value->toJson() : Json();
  }
  // A day without usage gives null: operator[] adds the missing key to the temporary copy, not to
  // the box.
  Json today() { return document()["days"][TrafficUsageStore::dayKey(clock.now()).toStdString()]; }
  // Writes past the store, to plant documents that the store would not produce itself.
  void put(const char* key, const Json& value) { test::settle(box->put(key, BoxValue::fromJson(value))); }

  // Declaration order matters: boxes is built from clock and files, and members are destroyed in
  // reverse, so the store goes before the storage and clock it was given.
  FakeClock clock;
  // Shared with the box store so that a test can arm failures while the box is open. Each failed
  // write uses up one of failingWrites, so after a single failure the next write succeeds.
  std::shared_ptr<test::FaultyFileSystem> files = std::make_shared<test::FaultyFileSystem>();
  BoxStore boxes{clock, files};
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<TrafficUsageStore> store;
};

// The rows run in order against one store, so moving or removing one changes the totals of those
// after it. A drop means the counter restarted: download going from 5000 to 300 adds 300, giving
// 5300. A reading that returns false still replaces the baseline, which is why 12.9 after the text
// adds 12 and not 2.
TEST_F(TrafficUsageStoreTest, CountsWhatEachReadingAddedToTheLastOne) {
  struct Step {
    const char* name;
    const char* session;
    Json up;
    Json down;
    bool changed;
    std::int64_t proxyUp;  // today's total after the step
    std::int64_t proxyDown;
  } steps[] = {
      {"first reading counts the whole counters", "s1", 1000, 5000, true, 1000, 5000},
      {"same session adds the differences", "s1", 1500, 5000, true, 1500, 5000},
      {"nothing moved", "s1", 1500, 5000, false, 1500, 5000},
      {"a counter that dropped started again", "s1", 1500, 300, true, 1500, 5300},
      {"a negative counter adds nothing", "s1", -7, 300, false, 1500, 5300},
      {"a new session counts from zero", "s2", 10, 20, true, 1510, 5320},
      {"counters as text read as zero", "s2", "999", 20, false, 1510, 5320},
      // Measured against the unreadable text, which read as 0.
      {"a fraction is cut", "s2", 12.9, 20, true, 1522, 5320},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(record(reading(step.session, Json{{"Tokyo", counters(step.up, step.down)}})), step.changed);
    const TrafficSummary summary = store->summary();
    EXPECT_EQ(summary.todayProxyUp, step.proxyUp);
    EXPECT_EQ(summary.todayProxyDown, step.proxyDown);
    EXPECT_EQ(summary.totalProxy, step.proxyUp + step.proxyDown);
  }
}

// Names are matched whole, ignoring case and surrounding blanks. Reject names and blank ones count
// nowhere, direct counts as direct, and the rest is proxy usage, so "REJECT #2" still counts its
// 10 + 20 = 30 bytes.
TEST_F(TrafficUsageStoreTest, OnlyTheCoresRejectOutboundsStayOutOfTheRecord) {
  struct Case {
    const char* outbound;
    std::int64_t direct;
    std::int64_t proxy;
  } cases[] = {
      {"REJECT", 0, 0},     {"REJECT-DROP", 0, 0},   {" reject ", 0, 0}, {"", 0, 0},
      {"   ", 0, 0},        {" direct ", 30, 0},     {"DIRECT", 30, 0},  {"Rejected Tokyo", 0, 30},
      {"REJECT #2", 0, 30}, {"Direct Paris", 0, 30},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outbound);
    // A new session for each row makes its counters count in full.
    const std::string session = "case" + std::to_string(n++);
    // Totals grow from row to row, so each row is judged by the difference it makes.
    const TrafficSummary before = store->summary();
    record(reading(session.c_str(), Json{{c.outbound, counters(10, 20)}}));
    const TrafficSummary after = store->summary();
    EXPECT_EQ(after.totalDirect - before.totalDirect, c.direct);
    EXPECT_EQ(after.totalProxy - before.totalProxy, c.proxy);
    // Even an outbound that counts nowhere keeps its last counters, under its exact name with
    // blanks and case untouched.
    EXPECT_TRUE(document()["last"]["outbounds"].contains(c.outbound));
  }
  const std::vector<TrafficUsageItem> top = store->topNodes();
  // Direct usage is not ranked, which leaves the three proxy names. They tie at 30 bytes, and the
  // one recorded first is expected in front.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "Rejected Tokyo");
}

TEST_F(TrafficUsageStoreTest, RecordsNodesUnderTheirIdentityAndKeepsTheirCountry) {
  TrafficNodeIdentities identities{{"Tokyo", {"node:abc", "Tokyo", "JP"}}};
  record(reading("s", Json{{"Tokyo", counters(1, 2)}, {"Stray", counters(3, 4)}}), identities);
  // An identity that has lost its country must not erase the one already recorded.
  identities["Tokyo"].country.clear();
  record(reading("s", Json{{"Tokyo", counters(2, 2)}, {"Stray", counters(3, 4)}}), identities);
  const Json nodes = today()["nodes"];
  // Objects of ordered_json compare as sequences, so this also pins the order of the keys. An
  // outbound without an identity is filed under "outbound:" plus its name and gets no country
  // field.
  EXPECT_EQ(nodes["node:abc"], (Json{{"name", "Tokyo"}, {"up", 2}, {"down", 2}, {"country", "JP"}}));
  EXPECT_EQ(nodes["outbound:Stray"], (Json{{"name", "Stray"}, {"up", 3}, {"down", 4}}));
}

// All rows share one box, and the first accepted one creates the key for good. Refused rows
// therefore have to stand before the accepted ones, or their check for an absent key fails.
TEST_F(TrafficUsageStoreTest, IgnoresAnswersWithoutAUsableBlock) {
  struct Case {
    const char* name;
    Json snapshot;
    bool accepted;
  } cases[] = {
      {"no block and no connections list", Json{{"downloadTotal", 5}}, false},
      {"block of another kind", Json{{"zelkTraffic", Json::array()}}, false},
      {"version 2", Json{{"zelkTraffic", {{"version", 2}, {"session", "s"}, {"outbounds", Json::object()}}}},
       false},
      {"version as text",
       Json{{"zelkTraffic", {{"version", "1"}, {"session", "s"}, {"outbounds", Json::object()}}}}, false},
      {"empty session",
       Json{{"zelkTraffic", {{"version", 1}, {"session", ""}, {"outbounds", Json::object()}}}}, false},
      {"answer of another kind", Json::array(), false},
      {"version 1.0",
       Json{{"zelkTraffic", {{"version", 1.0}, {"session", "s"}, {"outbounds", Json::object()}}}}, true},
      // A stock core: its connections list stands in for the block.
      {"no block but a connections list", Json{{"connections", Json::array()}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows return false as well, since they carry no outbounds and add no bytes. Only the
    // key in the box shows that the answer was taken.
    EXPECT_FALSE(record(c.snapshot));
    test::await(store->flush());
    EXPECT_EQ(box->get(TrafficUsageStore::kStorageKey).has_value(), c.accepted);
  }
}

// The first reading puts 100 + 100 = 200 on disk. The second raises the total to 150 + 300 = 450,
// and the 250 new bytes have to survive the failed write without being counted twice.
TEST_F(TrafficUsageStoreTest, AFailedWriteRollsBackAndTheBytesCountOnceLater) {
  record(reading("s", Json{{"Tokyo", counters(100, 100)}}));
  EXPECT_EQ(document()["totalProxy"], 200);
  EXPECT_TRUE(record(reading("s", Json{{"Tokyo", counters(150, 300)}})));
  files->failingWrites = 1;
  EXPECT_ANY_THROW(test::await(store->flush()));
  EXPECT_EQ(stored()["totalProxy"], 200) << "the box rolled back";
  EXPECT_EQ(store->summary().totalProxy, 450) << "the usage stays pending";
  EXPECT_TRUE(store->hasPendingWrite());
  // The same reading again adds nothing; the next window writes the bytes once.
  EXPECT_FALSE(record(reading("s", Json{{"Tokyo", counters(150, 300)}})));
  // Advancing the clock makes the window's timer due, and draining the events lets the write it
  // starts run to its end.
  clock.advance(TrafficUsageStore::kWriteWindow);
  test::drainEvents();
  EXPECT_EQ(stored()["totalProxy"], 450);
  EXPECT_FALSE(store->hasPendingWrite());
}

TEST_F(TrafficUsageStoreTest, AnIdleReadingWritesNothing) {
  record(reading("s", Json{{"Tokyo", counters(100, 100)}}));
  test::await(store->flush());
  files->failingWrites = 1;  // a write now would fail
  EXPECT_FALSE(record(reading("s", Json{{"Tokyo", counters(100, 100)}})));
  EXPECT_FALSE(store->hasPendingWrite());
  clock.advance(TrafficUsageStore::kWriteWindow);
  test::drainEvents();
  // The armed failure is still unspent, which proves that no write was even attempted.
  EXPECT_EQ(files->failingWrites, 1);
}

TEST_F(TrafficUsageStoreTest, ReadingsEveryTwoSecondsMakeOneWritePerWindow) {
  int writes = 0;
  BoxWatch counting = box->watch([&](const BoxChange&) { ++writes; }, BoxKey(TrafficUsageStore::kStorageKey));
  const Millis tick(2000);
  // Readings that fit in one write window, derived from the constant so that the test follows a
  // change of its length.
  const int perWindow = static_cast<int>(TrafficUsageStore::kWriteWindow / tick);
  std::vector<std::int64_t> recordedAt;  // the total after each reading
  for (int n = 1; n <= 3 * perWindow; ++n) {
    record(reading("s", Json{{"Tokyo", counters(n, n)}}));
    recordedAt.push_back(store->summary().totalProxy);
    clock.advance(tick);
    test::drainEvents();
    // What a crash now would lose: at most the readings of the last window.
    const std::int64_t onDisk = stored().is_null() ? 0 : stored()["totalProxy"].get<std::int64_t>();
    // Number of the newest reading that must be on disk by now. If a window held 10 readings, then
    // after reading 13 the total of reading 3, recordedAt[2], has to be there.
    const int safe = n - perWindow;
    if (safe >= 1) {
      EXPECT_GE(onDisk, recordedAt[safe - 1]) << "reading " << n;
    }
  }
  EXPECT_EQ(writes, 3);
  // Each reading adds one byte up and one down. The last advance completes the third window, so
  // nothing is left pending.
  EXPECT_EQ(stored()["totalProxy"], 2 * 3 * perWindow);
}

TEST_F(TrafficUsageStoreTest, TheStoresEndWritesPendingUsageBeforeTheBoxCloses) {
  record(reading("s", Json{{"Tokyo", counters(10, 20)}, {"DIRECT", counters(1, 2)}}));
  EXPECT_FALSE(box->get(TrafficUsageStore::kStorageKey).has_value()) << "nothing written yet";
  // The store has to go first: its end hands the pending usage to the box, which must still be
  // open to take it. Reopening the box then shows what was really kept.
  store.reset();
  test::settle(box->close());
  box.reset();
  storage.reset();
  box = test::openSettingsBox(boxes);
  storage = std::make_unique<AppStorage>(box);
  store = std::make_unique<TrafficUsageStore>(*storage, clock);
  EXPECT_EQ(store->summary().totalProxy, 30);
  EXPECT_EQ(store->summary().totalDirect, 3);
  EXPECT_EQ(stored()["last"]["session"], "s");
}

TEST_F(TrafficUsageStoreTest, HugeAndMalformedCountersNeitherWrapNorCrash) {
  const Json huge = Json::parse("1180591620717411303424");  // 2^70, read as a double
  // Values beyond the 64-bit range are held at its maximum, and so are their sums: A's upload and
  // download are each at the limit, and adding them must not wrap to a negative total. Text, NaN
  // and objects count as zero.
  record(reading("s", Json{{"A", counters(huge, huge)},
                           {"B", counters(huge, 5)},
                           {"C", "junk"},
                           {"D", counters(std::nan(""), Json::object())}}));
  const TrafficSummary summary = store->summary();
  EXPECT_EQ(summary.totalProxy, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(summary.todayProxyUp, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store->topNodes().front().bytes, std::numeric_limits<std::int64_t>::max());
}

// The counter rises by one a day for 91 days, 14 May to 12 August. The 90 newest days begin on 15
// May, so the first day is dropped while its byte stays in the all-time total of 91.
TEST_F(TrafficUsageStoreTest, KeepsTheNewest90DaysAndTheAllTimeTotals) {
  for (int day = 0; day < 91; ++day) {
    record(reading("s", Json{{"DIRECT", counters(day + 1, 0)}}));
    clock.setWallTime(clock.now() + std::chrono::hours(24));
  }
  const Json days = document()["days"];
  EXPECT_EQ(days.size(), 90u);
  EXPECT_FALSE(days.contains("2026-05-14"));
  EXPECT_TRUE(days.contains("2026-05-15"));
  EXPECT_EQ(store->summary().totalDirect, 91);
}

// A total that is present wins even at zero; only a missing one is replaced by the sum of the
// days. In the second row that sum is 5 + 5 + 1 = 11, with "x" read as zero, and only the 1 from 2
// May falls in the current month.
TEST_F(TrafficUsageStoreTest, TakesOverTheEarlierRecordOnce) {
  struct Case {
    const char* name;
    Json earlier;
    std::int64_t totalUsed;
    std::int64_t monthLegacy;
  } cases[] = {
      {"total present but zero",
       Json{{"totalUsed", 0}, {"days", {{"2026-05-01", {{"up", kGiB}, {"down", 2 * kGiB}}}}}}, 0, 3 * kGiB},
      {"total absent: the days' sum",
       Json{{"days", {{"2026-04-30", {{"up", 5}, {"down", 5}}}, {"2026-05-02", {{"up", 1}, {"down", "x"}}}}}},
       11, 1},
      {"days of another kind", Json{{"days", Json::array()}, {"totalUsed", "7"}}, 0, 0},
      {"no earlier record", Json(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the store's document makes it look at the earlier record again, and also drops the
    // byte the previous row recorded, so monthTotal can equal monthLegacy below.
    test::settle(box->deleteKey(TrafficUsageStore::kStorageKey));
    if (c.earlier.is_null()) {
      test::settle(box->deleteKey(TrafficUsageStore::kEarlierStorageKey));
    } else {
      put(TrafficUsageStore::kEarlierStorageKey, c.earlier);
    }
    const TrafficSummary summary = store->summary();
    EXPECT_EQ(summary.legacyTotalUsed, c.totalUsed);
    EXPECT_EQ(summary.monthLegacy, c.monthLegacy);
    EXPECT_EQ(summary.monthTotal, c.monthLegacy);
    // The first write fixes "legacy"; a later change of the earlier record is ignored.
    record(reading(c.name, Json{{"DIRECT", counters(1, 0)}}));
    test::await(store->flush());
    put(TrafficUsageStore::kEarlierStorageKey, Json{{"totalUsed", 999}});
    EXPECT_EQ(store->summary().legacyTotalUsed, c.totalUsed);
  }
}

TEST_F(TrafficUsageStoreTest, ADocumentOfAnotherKindReadsAsEmpty) {
  put(TrafficUsageStore::kStorageKey, Json::array({1, 2}));
  EXPECT_EQ(store->summary(), TrafficSummary{});
  // Each field here has the wrong type and reads as empty or zero. The text "12" is not added to
  // the total, and without a usable "last" the counters of X count in full: 1 + 1 = 2.
  put(TrafficUsageStore::kStorageKey,
      Json{{"legacy", 1}, {"days", {{"2026-05-14", "junk"}}}, {"totalProxy", "12"}, {"last", 3}});
  EXPECT_TRUE(record(reading("s", Json{{"X", counters(1, 1)}})));
  EXPECT_EQ(store->summary().todayProxyUp, 1);
  EXPECT_EQ(store->summary().totalProxy, 2);
}

TEST_F(TrafficUsageStoreTest, SummarySplitsTodayTheMonthAndAllTime) {
  clock.setWallTime(berlin(2026, 4, 30, 23, 0));
  record(reading("s", Json{{"DIRECT", counters(1, 2)}, {"Tokyo", counters(10, 20)}}));
  // In UTC this is still 30 April, so the zeros below hold only if days and months follow local
  // time.
  clock.setWallTime(berlin(2026, 5, 1, 0, 30));
  const TrafficSummary firstOfMonth = store->summary();
  EXPECT_EQ(firstOfMonth.monthDirect, 0);
  EXPECT_EQ(firstOfMonth.monthProxy, 0);
  EXPECT_EQ(firstOfMonth.todayUp, 0);
  EXPECT_EQ(firstOfMonth.totalDirect, 3);
  // A difference belongs to the day of the reading that reveals it. DIRECT goes from 1 to 5 up and
  // Tokyo from 20 to 120 down, so May gets 4 + 100 = 104, while the proxy total becomes 30 + 100 =
  // 130.
  record(reading("s", Json{{"DIRECT", counters(5, 2)}, {"Tokyo", counters(10, 120)}}));
  const TrafficSummary summary = store->summary();
  EXPECT_EQ(summary.monthDirect, 4);
  EXPECT_EQ(summary.monthProxy, 100);
  EXPECT_EQ(summary.todayUp, 4);
  EXPECT_EQ(summary.todayDown, 100);
  EXPECT_EQ(summary.todayProxyDown, 100);
  EXPECT_EQ(summary.totalProxy, 130);
  EXPECT_EQ(summary.monthTotal, 104);
}

// Days must be stepped by calendar, not by 24 hours. From 00:30 on 30 March, 24 hours back is
// 23:30 on 28 March, which skips the 29th; from 23:30 on 25 October it is 00:30 of that same day,
// which would list it twice.
TEST_F(TrafficUsageStoreTest, TimelineTakesTheSevenCalendarDaysAcrossDaylightSavingSwitches) {
  struct Case {
    const char* name;
    WallTime now;
    const char* first;
    const char* last;
  } cases[] = {
      {"an ordinary day", berlin(2026, 5, 14, 12, 0), "2026-05-08", "2026-05-14"},
      {"after midnight following the spring switch", berlin(2026, 3, 30, 0, 30), "2026-03-24", "2026-03-30"},
      {"late evening following the autumn switch", berlin(2026, 10, 25, 23, 30), "2026-10-19", "2026-10-25"},
      {"just after midnight on the autumn switch", berlin(2026, 10, 26, 0, 10), "2026-10-20", "2026-10-26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.setWallTime(c.now);
    // The row's name serves as a new session, so the full counters land on the day under test.
    record(reading(c.name, Json{{"Tokyo", counters(kGiB, 2 * kGiB)}}));
    const TrafficTimeline timeline = store->timeline();
    ASSERT_EQ(timeline.points.size(), 7u);
    EXPECT_EQ(timeline.points.front().day, c.first);
    EXPECT_EQ(timeline.points.back().day, c.last);
    for (std::size_t i = 1; i < 7; ++i) {
      EXPECT_EQ(QDate::fromString(timeline.points[i - 1].day, Qt::ISODate)
                    .daysTo(QDate::fromString(timeline.points[i].day, Qt::ISODate)),
                1);
    }
    EXPECT_DOUBLE_EQ(timeline.points.back().proxyUpGb, 1.0);
    EXPECT_DOUBLE_EQ(timeline.points.back().proxyDownGb, 2.0);
    EXPECT_DOUBLE_EQ(timeline.points.front().proxyUpGb, 0.0);
  }
}

TEST_F(TrafficUsageStoreTest, RanksTheMonthsNodesAndResetsThem) {
  clock.setWallTime(berlin(2026, 5, 1, 12, 0));
  TrafficNodeIdentities identities;
  Json outbounds = Json::object();
  for (int i = 0; i < 25; ++i) {
    const QString name = QStringLiteral("N%1").arg(i);
    identities.insert(name,
                      {QStringLiteral("node:%1").arg(i), name, i == 3 ? QStringLiteral("DE") : QString()});
    outbounds[name.toStdString()] = counters(i + 1, 0);
  }
  outbounds["Idle"] = counters(0, 0);
  record(reading("s", outbounds), identities);
  clock.setWallTime(berlin(2026, 5, 2, 12, 0));
  // The node keeps its identity key, so both days add up in one entry: 4 + 100 = 104. The ranking
  // shows the newest name and the country recorded the day before.
  identities["N3"].name = QStringLiteral("Renamed");
  identities["N3"].country.clear();
  outbounds["N3"] = counters(4 + 100, 0);
  record(reading("s", outbounds), identities);

  const std::vector<TrafficUsageItem> top = store->topNodes();
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0], (TrafficUsageItem{"Renamed", 104, "DE"}));
  EXPECT_EQ(top[1].name, "N24");

  // A reset whose write fails is undone; usage recorded while it was under
  // way adds to the restored ranking.
  test::await(store->flush());
  files->failingWrites = 1;
  // Starts the reset without waiting for it, so that the next reading arrives while its write is
  // still open.
  const SharedResult<> failing = SharedResult<>::run(store->resetNodeRanking());
  outbounds["N24"] = counters(25 + 1000, 0);
  record(reading("s", outbounds), identities);
  test::settle(failing);
  EXPECT_TRUE(failing.isFailed());
  std::vector<TrafficUsageItem> restored = store->topNodes();
  ASSERT_EQ(restored.size(), 20u);
  // The 25 bytes from before the reset plus the 1000 recorded during it.
  EXPECT_EQ(restored[0], (TrafficUsageItem{"N24", 1025, ""}));
  EXPECT_EQ(restored[1], top[0]);

  const TrafficSummary before = store->summary();
  test::await(store->resetNodeRanking());
  // Usage from 1 May must be gone too: the ranking covers the month, so a reset of today alone
  // would leave entries here.
  EXPECT_TRUE(store->topNodes().empty());
  EXPECT_EQ(store->summary(), before);
  EXPECT_EQ(stored()["days"]["2026-05-02"]["nodes"], Json::object()) << "the reset is written at once";
  // Only the per-node split is cleared. The day's own sum keeps the 100 bytes of N3 and the 1000
  // of N24.
  EXPECT_EQ(stored()["days"]["2026-05-02"]["proxyUp"], 1100);
}

}  // namespace
}  // namespace zelk
