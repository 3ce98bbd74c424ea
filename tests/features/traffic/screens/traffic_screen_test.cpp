/*
 * Runs the traffic page on a real usage store, with a fake clock and a file system that can be
 * told to fail. The record() helper feeds a core answer into the store and bumps the revision; the
 * bump refreshes the node ranking and makes an open page recompute its figures. Data written
 * without a bump stays unseen until the next one. Tests fill the store, open the page, click or
 * move the clock, and read labels, rows and bars. Date and time zone are fixed, so "today" and
 * "this month" mean the same on every machine.
 */
#include <cstdlib>
#include <ctime>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "features/traffic/providers/traffic_providers.h"
#include "features/traffic/screens/traffic_screen.h"
#include "features/traffic/views/node_ranking_view.h"
#include "features/traffic/views/traffic_timeline_card.h"
#include "platform/reduced_motion.h"
#include "tests/features/traffic/support/settings_box.h"
#include "tests/support/language_direction.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "ui/services/app_assets.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/toolbar_button.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::int64_t kGiB = 1073741824;

// Turns a wall clock hour in Berlin into an absolute time. It goes with the TZ value set in SetUp,
// so the days a test names are the days that local time yields.
WallTime berlinTime(int y, int mo, int d, int h) {
  const QDateTime t(QDate(y, mo, d), QTime(h, 0), QTimeZone("Europe/Berlin"));
  return WallTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

Json outboundCounters(std::int64_t up, std::int64_t down) { return Json{{"upload", up}, {"download", down}}; }

// The declaration order carries the lifetimes: the files come before the boxes, and the store
// before the queries and the ranking that refer to it. The window is declared after them and
// destroyed first, together with a page that is still open.
class TrafficScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset() makes the process take up the new TZ value, so this comes before a date is worked
    // out.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    clock.setWallTime(berlinTime(2027, 3, 7, 12));
    box = test::openSettingsBox(boxes);
    storage = std::make_unique<AppStorage>(box);
    store = std::make_unique<TrafficUsageStore>(*storage, clock);
    queries = std::make_unique<TrafficUsageStoreQueries>(*store, revision);
    topNodes = std::make_unique<TrafficTopNodesProvider>(*store, [] { return std::vector<Node>{}; });
    // Connected before a page exists. Qt runs slots in the order of their connection, so the
    // ranking is already fresh when a page that connects to the same signal later hears of the
    // bump.
    QObject::connect(&revision, &StateNotifier::changed, topNodes.get(), [this] { topNodes->refresh(); });
    window.resize(1180, 720);
    new QVBoxLayout(&window);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    NoticeHost::install(&window, clock);
  }

  // Can be called again after the page was deleted, which some tests do to start over on changed
  // data. The window owns the page.
  void open() {
    screen = new TrafficScreen({*queries, revision, *topNodes,
                                [this]() -> QCoro::Task<> {
                                  // The delay lets a test delete the page while a reset is
                                  // running. The coroutine uses the fixture and not the page, so
                                  // the reset goes on without it.
                                  if (resetDelay.count() > 0) {
                                    auto sleeping = clock.sleep(resetDelay);
                                    co_await sleeping;
                                  }
                                  QCoro::Task<> clearing = store->resetNodeRanking();
                                  co_await clearing;
                                },
                                motion, clock},
                               &window);
    window.layout()->addWidget(screen);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::drainEvents();
  }
  // One reading of the core's per-outbound counters, recorded as the
  // recorder would.
  void record(const Json& outbounds) {
    ++readings;
    // The session stays the same over the readings, so the counters are taken as totals that go on
    // growing, and a repeated value adds nothing.
    const Json answer{{"zelkTraffic", {{"version", 1}, {"session", "s"}, {"outbounds", outbounds}}}};
    TrafficNodeIdentities identities;
    for (const auto& [name, value] : outbounds.items()) {
      const QString node = QString::fromStdString(name);
      // The country comes from the fixture's table and is empty for an unlisted node, so the table
      // has to be filled before recording.
      identities.insert(node, {QStringLiteral("node:") + node, node, countries.value(node)});
    }
    // The store's answer decides on the bump, so a reading it does not report as a change leaves
    // the page alone.
    if (test::await(store->recordSnapshot(answer, identities))) revision.bump();
  }
  // The default of 800 ms outlasts the 700 ms growth of the ranking bars, so they stand still
  // afterwards.
  void settle(Millis by = Millis(800)) {
    clock.advance(by);
    test::drainEvents();
  }
  QString value(const char* key) const {
    return screen->findChild<QLabel*>(QString::fromLatin1(key))->text();
  }
  // Looks in the topmost dialog and gives null when none is open, which lets a test assert that
  // the question was asked.
  QPushButton* dialogButton(const char* key) {
    const auto dialogs = ModalDialogHost::openIn(&window);
    return dialogs.isEmpty() ? nullptr : dialogs.last()->findChild<QPushButton*>(QString::fromLatin1(key));
  }
  void shoot(const QString& name) {
    test::drainEvents();
    test::checkedScreenshot(window, name);
  }
  // Fourteen nodes with falling totals, today.
  void recordFourteenNodes() {
    Json outbounds = Json::object();
    const char* names[] = {"Tokyo 01", "Frankfurt", "Singapore", "Paris",  "London",    "Seoul",  "Sydney",
                           "Toronto",  "Madrid",    "Warsaw",    "Zurich", "Amsterdam", "Dallas", "Osaka"};
    const char* codes[] = {"JP", "DE", "SG", "FR", "GB", "KR", "AU",
                           "CA", "ES", "PL", "CH", "NL", "US", "JP"};
    // Node i gets (14 - i) * 340 MiB, from 4760 MiB down to 340 MiB. The LL suffix is needed: 14 *
    // 300 * 1048576 is more than 32 bits can hold.
    for (int i = 0; i < 14; ++i) {
      countries.insert(QString::fromLatin1(names[i]), QString::fromLatin1(codes[i]));
      outbounds[names[i]] = outboundCounters((14 - i) * 40LL * 1048576, (14 - i) * 300LL * 1048576);
    }
    // Direct traffic is recorded as well but is no node, so the ranking still counts fourteen.
    outbounds["DIRECT"] = outboundCounters(2 * kGiB, kGiB);
    record(outbounds);
  }

  FakeClock clock;
  std::shared_ptr<test::FaultyFileSystem> files = std::make_shared<test::FaultyFileSystem>();
  BoxStore boxes{clock, files};
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<TrafficUsageStore> store;
  TrafficRevision revision;
  std::unique_ptr<TrafficUsageStoreQueries> queries;
  std::unique_ptr<TrafficTopNodesProvider> topNodes;
  ReducedMotion motion;
  QHash<QString, QString> countries;
  Millis resetDelay{0};
  int readings = 0;
  QWidget window;
  TrafficScreen* screen = nullptr;
};

TEST_F(TrafficScreenTest, WithoutUsageEverythingReadsZero) {
  open();
  for (const char* key : {"traffic-month-direct", "traffic-month-proxy", "traffic-total-direct",
                          "traffic-total-proxy", "traffic-today-download", "traffic-today-upload"}) {
    EXPECT_EQ(value(key), "0 B") << key;
  }
  // Asked relative to the page, so the answer does not hang on whether the page itself is on
  // screen.
  EXPECT_FALSE(screen->legacyLine()->isVisibleTo(screen));
  EXPECT_FALSE(screen->estimatedLine()->isVisibleTo(screen));
  const TrafficBarChart* chart = screen->timelineCard()->chart();
  ASSERT_EQ(chart->timeline().points.size(), 7u);
  // The axis keeps a height of 1.0 without usage, which gives the bars a scale to be measured
  // against.
  EXPECT_DOUBLE_EQ(chart->maxY(), 1.0);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(chart->barRect(i).height(), 0.0);
  EXPECT_EQ(value("traffic-trend-peak"), "0.0 GB");
  screen->tabs()->setCurrentIndex(1);
  // The text has to be on its current tab to count as visible, hence the switch before.
  EXPECT_TRUE(screen->rankingView()->emptyText()->isVisible());
  EXPECT_FALSE(screen->rankingView()->resetButton()->isEnabled());
}

TEST_F(TrafficScreenTest, CardsShowTheRecordedFigures) {
  record({{"Tokyo", outboundCounters(512, 1536)}, {"DIRECT", outboundCounters(kGiB, 2 * kGiB)}});
  open();
  // Today's cards cover proxied traffic: 1536 bytes down is 1.5 KB, while the DIRECT bytes show up
  // in the direct cards. The month's proxied figure adds both ways, 512 + 1536 = 2.0 KB.
  EXPECT_EQ(value("traffic-today-download"), "1.5 KB");
  EXPECT_EQ(value("traffic-today-upload"), "512 B");
  EXPECT_EQ(value("traffic-month-direct"), "3.00 GB");
  EXPECT_EQ(value("traffic-month-proxy"), "2.0 KB");
  EXPECT_EQ(value("traffic-total-direct"), "3.00 GB");

  // Recorded changes reach the page through the revision.
  record({{"Tokyo", outboundCounters(512, 1536 + 1048576)}, {"DIRECT", outboundCounters(kGiB, 2 * kGiB)}});
  // The new total replaces the old one instead of adding to it: 1536 + 1048576 bytes is shown as
  // 1.0 MB.
  EXPECT_EQ(value("traffic-today-download"), "1.0 MB");
}

// A core without its own counters is measured by its connections: while the
// latest reading came from them, the figures and a line say so.
TEST_F(TrafficScreenTest, UsageMeasuredFromTheConnectionsIsMarkedAsEstimated) {
  const Json connections{
      {"connections", {{{"id", "c1"}, {"chains", {"Tokyo"}}, {"upload", 512}, {"download", 1536}}}}};
  // Goes to the store directly, because record() would wrap the answer as the core's own counters.
  if (test::await(store->recordSnapshot(connections, {}))) revision.bump();
  open();
  EXPECT_EQ(value("traffic-today-download"), QStringLiteral("\u2248 1.5 KB"));
  EXPECT_EQ(value("traffic-today-upload"), QStringLiteral("\u2248 512 B"));
  EXPECT_TRUE(screen->estimatedLine()->isVisibleTo(screen));

  record({{"Tokyo", outboundCounters(512, 1536)}});
  // The first reading with counters counts in full on top of the estimated bytes: 1536 + 1536 =
  // 3.0 KB. The sign for "about" goes, as the latest reading is no longer an estimate.
  EXPECT_EQ(value("traffic-today-download"), "3.0 KB");
  EXPECT_FALSE(screen->estimatedLine()->isVisibleTo(screen));
}

TEST_F(TrafficScreenTest, TheLegacyLineShowsOnlyWithEarlierUsage) {
  struct Case {
    const char* name;
    Json earlier;
    bool shown;
    const char* text;
  };
  // The box is shared by the cases, so the one without a stored record has to run first. In the
  // second, a stored total of 0 takes precedence over the days and hides the line. In the third
  // the total is missing and the days are summed: March gives 1024 + 2048 = 3.0 KB, and February's
  // 1024 bytes raise the total to 4.0 KB.
  const Case cases[] = {
      {"none", Json(), false, ""},
      {"total of zero hides this month's days",
       {{"totalUsed", 0}, {"days", {{"2027-03-02", {{"up", kGiB}, {"down", kGiB}}}}}},
       false,
       ""},
      {"days of this month and before",
       {{"days",
         {{"2027-02-27", {{"up", 0}, {"down", 1024}}}, {"2027-03-02", {{"up", 1024}, {"down", 2048}}}}}},
       true,
       "Unclassified history: this month 3.0 KB \u00b7 total 4.0 KB. Excluded from proxy trends and "
       "rankings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.earlier.is_null()) {
      test::settle(box->put(TrafficUsageStore::kEarlierStorageKey, BoxValue::fromJson(c.earlier)));
    }
    open();
    EXPECT_EQ(screen->legacyLine()->isVisibleTo(screen), c.shown);
    if (c.shown) {
      EXPECT_EQ(screen->legacyLine()->text(), QString::fromUtf8(c.text));
    }
    // The legacy bytes never count in the month card.
    EXPECT_EQ(value("traffic-month-direct"), "0 B");
    // The next case opens its own page; a page left behind would share the window's layout with
    // it.
    delete screen;
  }
}

// Set into a right-to-left sentence, each figure still reads number then
// unit; a left-to-right sentence gets the figures unmarked.
TEST_F(TrafficScreenTest, FiguresInTheLegacyLineKeepTheirOrderInArabic) {
  test::settle(box->put(TrafficUsageStore::kEarlierStorageKey,
                        BoxValue::fromJson({{"days", {{"2027-03-02", {{"up", 0}, {"down", 5 * kGiB}}}}}})));
  open();
  // U+200E is the invisible left-to-right mark, which the English sentence must not contain.
  EXPECT_FALSE(screen->legacyLine()->text().contains(QChar(0x200E)));
  DesktopLocaleScope::set(&window, QStringLiteral("ar"));
  test::setLanguageDirection(window, QStringLiteral("ar"));
  settle();
  const QString text = screen->legacyLine()->text();
  // The same 5 GiB is both this month's figure and the total, so the text holds it twice.
  ASSERT_EQ(text.count(QStringLiteral("5.00 GB")), 2) << text.toStdString();
  // Lays the text out again as a right-to-left paragraph to learn where each character ends up on
  // screen, which the string itself does not tell.
  QTextLayout layout(text, screen->legacyLine()->font());
  QTextOption option;
  option.setTextDirection(Qt::RightToLeft);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  // Wide enough to keep the whole sentence on one line, so the positions can be compared.
  line.setLineWidth(100000);
  layout.endLayout();
  for (qsizetype at = text.indexOf(QStringLiteral("5.00 GB")); at >= 0;
       at = text.indexOf(QStringLiteral("5.00 GB"), at + 1)) {
    SCOPED_TRACE(at);
    // The number and the blank take five characters, so at + 5 is the "G". Unmarked, the unit
    // could be placed left of the number.
    EXPECT_LT(line.cursorToX(int(at)), line.cursorToX(int(at + 5))) << "the number stands left of its unit";
  }
  delete screen;
}

TEST_F(TrafficScreenTest, RefreshRecomputesFromTheStoredRecord) {
  open();
  const std::uint64_t before = revision.value();
  // Written behind the page's back: only a new revision shows it.
  test::settle(box->put(
      TrafficUsageStore::kStorageKey,
      BoxValue::fromJson({{"legacy", {{"totalUsed", 0}, {"days", Json::object()}}},
                          {"days", {{"2027-03-07", {{"proxyDown", 2048}, {"nodes", Json::object()}}}}}})));
  EXPECT_EQ(value("traffic-today-download"), "0 B");
  QTest::mouseClick(screen->refreshButton(), Qt::LeftButton);
  // The click bumps the revision once, and that bump is what brings the stored 2048 bytes to the
  // page.
  EXPECT_EQ(revision.value(), before + 1);
  EXPECT_EQ(value("traffic-today-download"), "2.0 KB");
  // The last of the seven points is today.
  EXPECT_EQ(screen->timelineCard()->chart()->timeline().points.back().proxyDownGb, 2048.0 / kGiB);
}

TEST_F(TrafficScreenTest, TheRankingShowsTenRowsAgainstTheFirst) {
  recordFourteenNodes();
  // Set before the page opens, so the bars take their final length without an animation to wait
  // for.
  motion.setReduced(true);
  open();
  screen->tabs()->setCurrentIndex(1);
  const std::vector<NodeRankingRow*> rows = screen->rankingView()->rows();
  ASSERT_EQ(rows.size(), 10u);
  // The object name carries the node name in lower case, while the row shows it as recorded.
  EXPECT_EQ(rows[0]->objectName(), "node-ranking-tokyo 01");
  EXPECT_EQ(rows[0]->nameText(), "Tokyo 01");
  EXPECT_EQ(rows[0]->country(), "JP");
  // 14 * 340 MiB = 4760 MiB, and 4760 / 1024 = 4.65.
  EXPECT_EQ(rows[0]->bytesText(), "4.65 GB");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]->bar()->colour(), NodeRankingView::palette()[i]);
    // Bars are measured against the first row: row 0 is full and row 9 shows 5/14, about 0.36. The
    // four smallest nodes get no row.
    EXPECT_NEAR(rows[i]->bar()->shownFill(), (14.0 - double(i)) / 14.0, 1e-9) << "drawn full at once";
  }
  EXPECT_TRUE(screen->rankingView()->resetButton()->isEnabled());
}

TEST_F(TrafficScreenTest, RankingBarsGrowOverSevenHundredMilliseconds) {
  recordFourteenNodes();
  open();
  screen->tabs()->setCurrentIndex(1);
  const NodeRankingBar* first = screen->rankingView()->rows()[0]->bar();
  // The growth follows the fake clock, which has not moved yet.
  EXPECT_EQ(first->shownFill(), 0.0);
  settle(Millis(352));
  EXPECT_NEAR(first->shownFill(), EasedTransition::easeOutCubic(352.0 / 700.0), 0.01);
  // 352 + 400 = 752 ms lies past the end of the 700 ms, so the bar must be exactly full and at
  // rest.
  settle(Millis(400));
  EXPECT_EQ(first->shownFill(), 1.0);
  EXPECT_FALSE(first->transitionRunning());
}

TEST_F(TrafficScreenTest, ResettingTheRankingAsksFirst) {
  recordFourteenNodes();
  open();
  screen->tabs()->setCurrentIndex(1);
  // Kept for the last check, which shows that a reset clears the ranking but not the day's totals.
  const QString todayDownload = value("traffic-today-download");
  NodeRankingView* ranking = screen->rankingView();

  QTest::mouseClick(ranking->resetButton(), Qt::LeftButton);
  ASSERT_NE(dialogButton("confirmation-cancel"), nullptr);
  QTest::mouseClick(dialogButton("confirmation-cancel"), Qt::LeftButton);
  test::drainEvents();
  // The store still has fourteen nodes, though the page lists ten.
  EXPECT_EQ(store->topNodes().size(), 14u) << "cancelling changes nothing";

  QTest::mouseClick(ranking->resetButton(), Qt::LeftButton);
  QTest::mouseClick(dialogButton("confirmation-confirm"), Qt::LeftButton);
  test::drainEvents();
  EXPECT_TRUE(store->topNodes().empty());
  EXPECT_TRUE(ranking->rows().empty());
  EXPECT_TRUE(ranking->emptyText()->isVisible());
  EXPECT_FALSE(ranking->resetButton()->isEnabled());
  EXPECT_EQ(value("traffic-today-download"), todayDownload) << "the cards keep their figures";
}

TEST_F(TrafficScreenTest, AFailedResetShowsTheErrorAndKeepsTheRanking) {
  recordFourteenNodes();
  open();
  NodeRankingView* ranking = screen->rankingView();
  // Set after the recording, whose own write must succeed, so that the failure hits the write of
  // the reset.
  files->failingWrites = 1;
  // Calling the view directly asks for confirmation just as a click does.
  ranking->reset();
  QTest::mouseClick(dialogButton("confirmation-confirm"), Qt::LeftButton);
  test::drainEvents();
  EXPECT_EQ(store->topNodes().size(), 14u);
  EXPECT_EQ(ranking->rows().size(), 10u);
  EXPECT_FALSE(NoticeHost::of(&window)->currentText().isEmpty());
  // The button comes back after the failure, so the user can try again.
  EXPECT_TRUE(ranking->resetButton()->isEnabled());
}

TEST_F(TrafficScreenTest, AResetOutlivingThePageMovesNoRevision) {
  recordFourteenNodes();
  resetDelay = Millis(1000);
  open();
  screen->rankingView()->reset();
  QTest::mouseClick(dialogButton("confirmation-confirm"), Qt::LeftButton);
  test::drainEvents();
  EXPECT_FALSE(screen->rankingView()->resetButton()->isEnabled()) << "disabled while it runs";
  const std::uint64_t before = revision.value();
  // The page goes while the reset waits out its delay. Moving the revision afterwards is the
  // page's part, so no bump follows.
  delete screen;
  settle(Millis(1000));
  EXPECT_TRUE(store->topNodes().empty()) << "the store finishes the reset";
  EXPECT_EQ(revision.value(), before);
  // The store is empty by now, but the ranking is refreshed by a bump and so still holds the old
  // fourteen.
  EXPECT_EQ(topNodes->value().size(), 14u) << "the held ranking waits for the next revision";
}

TEST_F(TrafficScreenTest, ScreenshotsInThreeLanguages) {
  setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR));
  test::settle(
      box->put(TrafficUsageStore::kEarlierStorageKey,
               BoxValue::fromJson({{"days", {{"2027-03-01", {{"up", kGiB}, {"down", 4 * kGiB}}}}}})));
  // Counts down so that the recordings run forward from 1 March to 7 March, filling the seven bars
  // of the chart.
  for (int day = 6; day >= 0; --day) {
    clock.setWallTime(berlinTime(2027, 3, 7 - day, 12));
    Json outbounds = Json::object();
    // Grows with each reading, which keeps the totals rising although the factor beside it falls.
    // Tokyo's download goes 1 * 1240, 2 * 1150, 3 * 1060 MiB and so on, so the daily growth
    // shrinks: 1240, 1060, 880.
    const std::int64_t step = readings + 1;
    outbounds["Tokyo 01"] = outboundCounters(step * 300 * 1048576, step * (700 + day * 90) * 1048576);
    outbounds["DIRECT"] = outboundCounters(step * 50 * 1048576, step * 400 * 1048576);
    record(outbounds);
  }
  recordFourteenNodes();
  motion.setReduced(true);
  open();
  for (const char* language : {"en", "zh", "ar"}) {
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    test::setLanguageDirection(window, QString::fromLatin1(language));
    screen->tabs()->setCurrentIndex(0);
    settle();
    // Bars count from 0 to 6, so this is the day before today. The -1 further down ends the hover
    // before the tab changes.
    screen->timelineCard()->chart()->hoverBar(5);
    shoot(QStringLiteral("traffic_trend_%1").arg(QString::fromLatin1(language)));
    screen->timelineCard()->chart()->hoverBar(-1);
    screen->tabs()->setCurrentIndex(1);
    settle();
    shoot(QStringLiteral("traffic_ranking_%1").arg(QString::fromLatin1(language)));
    // A page that needed more height would have pushed the window beyond 720.
    EXPECT_EQ(window.height(), 720) << "the page fits the window";
  }
  // The second half pictures the empty page. Both stored records are deleted, and the bump makes
  // the ranking, which outlives the page, drop its old nodes before a new page opens.
  delete screen;
  test::settle(box->deleteKey(TrafficUsageStore::kStorageKey));
  test::settle(box->deleteKey(TrafficUsageStore::kEarlierStorageKey));
  revision.bump();
  open();
  for (const char* language : {"en", "zh", "ar"}) {
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    test::setLanguageDirection(window, QString::fromLatin1(language));
    settle();
    shoot(QStringLiteral("traffic_empty_%1").arg(QString::fromLatin1(language)));
  }
}

}  // namespace
}  // namespace zelk
