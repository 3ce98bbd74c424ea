/*
 * Feeds made-up connection snapshots to a ConnectionsTable and checks the rows, cell texts, sort
 * order, hover state, column widths and close clicks that follow. A table test calls
 * setConnections and then reads the model back; the snapshot test also listens to the model's
 * signals, since they tell the view what to update. Time comes from a fake clock, so durations are
 * fixed numbers. The last tests take the delegate's kept texts and the text helpers on their own,
 * without a table.
 */
#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connections/views/connections_table.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

const QString kDash = QStringLiteral("\u2014");

// The start lies 65 seconds before 1,800,000,000, so a clock standing at that second gives the
// duration 00:01:05. Changing either number also means changing the duration text and the start
// time set in the snapshot test.
Connection conn(QString id, std::int64_t down, std::int64_t up, QStringList chains = {"Tokyo"}) {
  Connection c;
  c.id = std::move(id);
  c.download = down;
  c.upload = up;
  c.chains = std::move(chains);
  c.start = WallTime(std::chrono::seconds(1'800'000'000 - 65));
  return c;
}

// The table is declared last because it is given the clock and its callback writes to closed. It
// is therefore built after both and destroyed before them.
class ConnectionsTableTest : public ::testing::Test {
 protected:
  QStringList order() const {
    QStringList ids;
    for (int i = 0; i < table.model()->rowCount(); ++i) ids << table.model()->row(i).connection().id;
    return ids;
  }
  QString cell(int row, int column) const { return table.model()->cellText(row, column); }

  FakeClock clock;
  QStringList closed;
  ConnectionsTable table{clock, [this](const Connection& c) { closed << c.id; }};
};

// Picking a new column sorts it largest first, and picking the same one again flips the direction.
// Both a and c have 5 down and stay in the order a, c either way: the flip reverses the amounts
// but not the tie-break. Descending gives 7, 5, 5, 1 as b, a, c, d; ascending gives d, a, c, b.
TEST_F(ConnectionsTableTest, SortsByDownloadOrUploadWithIdsBreakingTies) {
  table.setConnections({conn("c", 5, 1), conn("a", 5, 9), conn("b", 7, 0), conn("d", 1, 3)});
  EXPECT_EQ(order(), (QStringList{"c", "a", "b", "d"}));
  const QStringList steps[] = {{"b", "a", "c", "d"}, {"d", "a", "c", "b"}, {"b", "a", "c", "d"}};
  for (const QStringList& expected : steps) {
    table.sortBy(TrafficColumn::download);
    EXPECT_EQ(order(), expected);
  }
  table.sortBy(TrafficColumn::upload);
  EXPECT_EQ(order(), (QStringList{"a", "d", "c", "b"}));
  EXPECT_FALSE(table.ascending());
}

TEST_F(ConnectionsTableTest, CellsFollowTheConnection) {
  // The REJECT chain outweighs the counters: 5 in each direction still shows as dashes, and the
  // duration cell says Blocked.
  Connection rejected = conn("r", 5, 5, {"REJECT"});
  Connection big = conn("g", 1048577, 2);
  Connection edge = conn("e", 1048576, 2);
  edge.pid = 0;
  big.pid = 42;
  table.setConnections({rejected, big, edge});
  EXPECT_EQ(cell(0, ConnectionsTableModel::download), kDash);
  EXPECT_EQ(cell(0, ConnectionsTableModel::upload), kDash);
  EXPECT_EQ(cell(0, ConnectionsTableModel::duration), "Blocked");
  EXPECT_EQ(cell(1, ConnectionsTableModel::pid), "42");
  EXPECT_EQ(cell(1, ConnectionsTableModel::duration), "00:01:05");
  EXPECT_EQ(cell(2, ConnectionsTableModel::pid), kDash);
  EXPECT_EQ(cell(2, ConnectionsTableModel::download), "1.0 MB");
  EXPECT_EQ(cell(2, ConnectionsTableModel::protocol), "TCP");
}

TEST_F(ConnectionsTableTest, TakesTheIconOfTheMatchingInstalledApplication) {
  Connection byPath = conn("p", 1, 1);
  byPath.processPath = QStringLiteral("/opt/app/run");
  Connection byName = conn("n", 1, 1);
  // Matches the Editor app only if the surrounding spaces, the letter case and the .exe ending are
  // all ignored.
  byName.process = QStringLiteral(" Editor.EXE ");
  Connection own = conn("o", 1, 1);
  own.process = QStringLiteral("editor");
  // The process name would match Editor as well, so this row shows that a connection's own icon
  // comes before a looked-up one.
  own.iconPath = QStringLiteral("/own.png");
  Connection none = conn("x", 1, 1);
  none.process = QStringLiteral("ghost");
  table.setInstalledApps({{"App", "/opt/app/run", "run", QStringLiteral("/app.png"), ""},
                          {"Editor", "/usr/bin/editor", "editor", QStringLiteral("/editor.png"), ""}});
  table.setConnections({byPath, byName, own, none});
  EXPECT_EQ(table.model()->row(0).iconPath, "/app.png");
  EXPECT_EQ(table.model()->row(1).iconPath, "/editor.png");
  EXPECT_EQ(table.model()->row(2).iconPath, "/own.png");
  EXPECT_EQ(table.model()->row(3).iconPath, "");
}

// Hover is tracked as a key. Row 2 is b, and b is still in the second snapshot, so the key stays
// although its traffic went from 3 to 4. Once b is gone the key is emptied instead of passing to
// another row.
TEST_F(ConnectionsTableTest, HoverSurvivesSnapshotsAndRepeatedIdsAllShow) {
  table.setConnections({conn("a", 1, 1), conn("a", 2, 2), conn("b", 3, 3)});
  EXPECT_EQ(table.model()->rowCount(), 3);
  table.hoverRow(2);
  table.setConnections({conn("z", 1, 1), conn("a", 1, 1), conn("b", 4, 4)});
  EXPECT_EQ(table.hoveredKey(), "b");
  table.setConnections({conn("z", 1, 1)});
  EXPECT_EQ(table.hoveredKey(), "");
}

// Each snapshot reports to the view only what moved: rows dropped or added at
// the end and the span of rows whose cells show something new.
TEST_F(ConnectionsTableTest, ASnapshotReportsOnlyTheRowsThatChanged) {
  using Rows = std::vector<std::pair<const char*, std::int64_t>>;  // id and download
  // The reported texts stand in the order the signals must arrive: first the row count is brought
  // to the new length at the end, then one span covers the rows whose content differs. Dropping b
  // from a, b, c, d removes row 3 and then changes rows 1-2, which now show c and d. The span has
  // no gaps, so turning a, b, c into c, b, a reports 0-2 although row 1 stayed the same.
  struct Case {
    const char* name;
    Rows before;
    Rows after;
    std::chrono::milliseconds later;
    QStringList reported;
  } cases[] = {
      {"the same list", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, std::chrono::milliseconds(0), {}},
      {"one counter moved",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"a", 1}, {"b", 5}, {"c", 3}},
       std::chrono::milliseconds(0),
       {"changed 1-1"}},
      {"added at the end",
       {{"a", 1}, {"b", 2}},
       {{"a", 1}, {"b", 2}, {"c", 3}},
       std::chrono::milliseconds(0),
       {"inserted 2-2"}},
      {"dropped at the end",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"a", 1}},
       std::chrono::milliseconds(0),
       {"removed 1-2"}},
      {"dropped in the middle",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
       {{"a", 1}, {"c", 3}, {"d", 4}},
       std::chrono::milliseconds(0),
       {"removed 3-3", "changed 1-2"}},
      {"added in front",
       {{"a", 1}, {"b", 2}},
       {{"z", 9}, {"a", 1}, {"b", 2}},
       std::chrono::milliseconds(0),
       {"inserted 2-2", "changed 0-1"}},
      {"reordered around an unmoved row",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"c", 3}, {"b", 2}, {"a", 1}},
       std::chrono::milliseconds(0),
       {"changed 0-2"}},
      {"replaced by as many others",
       {{"a", 1}, {"b", 2}},
       {{"x", 1}, {"y", 2}},
       std::chrono::milliseconds(0),
       {"changed 0-1"}},
      {"emptied", {{"a", 1}, {"b", 2}}, {}, std::chrono::milliseconds(0), {"removed 0-1"}},
      {"filled", {}, {{"a", 1}}, std::chrono::milliseconds(0), {"inserted 0-0"}},
      {"a repeated id",
       {{"a", 1}, {"b", 2}},
       {{"a", 1}, {"a", 2}, {"b", 2}},
       std::chrono::milliseconds(0),
       {"inserted 2-2", "changed 1-1"}},
      {"within the same second the durations stand",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"a", 1}, {"b", 2}, {"c", 4}},
       std::chrono::milliseconds(300),
       {"changed 2-2"}},
      {"a second later every duration moved",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"a", 1}, {"b", 2}, {"c", 4}},
       std::chrono::milliseconds(1000),
       {"changed 0-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = [](const Rows& rows) {
      std::vector<Connection> out;
      for (const auto& [id, down] : rows) out.push_back(conn(QString::fromUtf8(id), down, 0));
      return out;
    };
    FakeClock caseClock;
    // Starting on a whole second matters for the last two cases: 300 ms later the durations still
    // read 65 seconds, so only row 2 with its new counter changes, while 1000 ms later every row
    // reads 66.
    caseClock.setWallTime(WallTime(std::chrono::seconds(1'800'000'000)));
    ConnectionsTable shown(caseClock, {});
    shown.setConnections(list(c.before));
    QStringList reported;
    ConnectionsTableModel* model = shown.model();
    const auto note = [&reported](const char* what, int first, int last) {
      reported << QStringLiteral("%1 %2-%3").arg(QString::fromUtf8(what)).arg(first).arg(last);
    };
    // Connected only after the first snapshot, so that filling the table with the earlier rows is
    // not recorded.
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, model,
                     [&](const QModelIndex&, int first, int last) { note("removed", first, last); });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
                     [&](const QModelIndex&, int first, int last) { note("inserted", first, last); });
    QObject::connect(model, &QAbstractItemModel::dataChanged, model,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                       EXPECT_EQ(from.column(), 0);
                       EXPECT_EQ(to.column(), ConnectionsTableModel::close);
                       note("changed", from.row(), to.row());
                     });
    caseClock.advance(c.later);
    shown.setConnections(list(c.after));
    EXPECT_EQ(reported, c.reported);
    QStringList ids;
    for (int i = 0; i < model->rowCount(); ++i) {
      ids << model->row(i).key;
      EXPECT_EQ(model->row(i).connection().download, c.after[static_cast<std::size_t>(i)].second);
    }
    // Rebuilds the keys the model should give: the first use of an id is the bare id, later ones
    // get a running number. For a, a, b that is a, a#1, b, because the counter starts at 0 and is
    // read before it is raised.
    QStringList expectedKeys;
    QHash<QString, int> seen;
    for (const auto& [id, down] : c.after) {
      const QString key = QString::fromUtf8(id);
      const int nth = seen[key]++;
      expectedKeys << (nth == 0 ? key : key + QLatin1Char('#') + QString::number(nth));
    }
    EXPECT_EQ(ids, expectedKeys);
    for (int i = 0; i < expectedKeys.size(); ++i) EXPECT_EQ(model->rowIndex(expectedKeys[i]), i);
  }
}

TEST_F(ConnectionsTableTest, EmptyListShowsTheEmptyStateAndNarrowPagesScroll) {
  table.resize(500, 400);
  table.show();
  table.setConnections({});
  EXPECT_TRUE(table.emptyState()->isVisibleTo(&table));
  table.setConnections({conn("a", 1, 1)});
  EXPECT_FALSE(table.emptyState()->isVisibleTo(&table));
  // On a page of 500 px the columns together may fall short of the table's minimum width by 10 px
  // at most.
  EXPECT_GE(table.view()->horizontalHeader()->length(), ConnectionsTable::kMinimumWidth - 10);
}

TEST_F(ConnectionsTableTest, AWidePageShowsEveryHeaderWholeWithoutScrollingInEveryDirection) {
  struct Case {
    const char* language;
    Qt::LayoutDirection direction;
  };
  // The same table goes from one language to the next, so a width kept from the previous one would
  // show up as a cut label or a scroll bar.
  const Case cases[] = {{"en", Qt::LeftToRight}, {"zh", Qt::LeftToRight}, {"ar", Qt::RightToLeft}};
  table.resize(1148, 400);
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
  table.setConnections({conn("a", 1, 1), conn("b", 1, 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    DesktopLocaleScope::set(&table, QString::fromLatin1(c.language));
    table.setLayoutDirection(c.direction);
    test::drainEvents();
    QHeaderView* header = table.view()->horizontalHeader();
    // The labels as the header draws them: 11 px semi-bold with 0.5 px
    // letter spacing and 8 px of padding at each side.
    QFont font = header->font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    QString sizes;
    for (int i = 0; i < ConnectionsTableModel::count; ++i)
      sizes += QString::number(header->sectionSize(i)) + ' ';
    EXPECT_LE(header->length(), table.view()->viewport()->width()) << sizes.toStdString();
    EXPECT_FALSE(table.view()->horizontalScrollBar()->isVisible()) << sizes.toStdString();
    EXPECT_EQ(header->sectionSize(ConnectionsTableModel::close), 20);
    // The close column has its own fixed width of 20 px and is left out. For the others 16 is the
    // padding of 8 px on both sides, so a label 50 px wide needs a column of at least 66.
    for (int i = 0; i < ConnectionsTableModel::close; ++i) {
      const QString label = table.model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
      EXPECT_GE(header->sectionSize(i), QFontMetrics(font).horizontalAdvance(label) + 16)
          << label.toStdString() << " is cut: " << sizes.toStdString();
    }
  }
}

TEST_F(ConnectionsTableTest, TheHoveredRowsCloseButtonClosesItsConnection) {
  table.resize(1000, 400);
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
  table.setConnections({conn("a", 1, 1), conn("b", 1, 1)});
  QTableView* view = table.view();
  const QRect closeCell = view->visualRect(table.model()->index(1, ConnectionsTableModel::close));
  QTest::mouseMove(view->viewport(), closeCell.center());
  // The move is also sent straight to the viewport, so the hover does not depend on the window
  // system turning the cursor move into an event. sendEvent returns after delivery, which lets the
  // key be read right away.
  QMouseEvent move(QEvent::MouseMove, closeCell.center(), view->viewport()->mapToGlobal(closeCell.center()),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &move);
  EXPECT_EQ(table.hoveredKey(), "b");
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, closeCell.center());
  EXPECT_EQ(closed, QStringList{"b"});
}

// A cell's text is kept laid out and cut for the font it was painted in:
// another font for the same kind of cell (a theme, a denser screen) lays
// every kept text out again, while each kind keeps its own font.
TEST(ConnectionsDelegateTest, KeptTextsFollowTheFontTheyArePaintedIn) {
  ConnectionsDelegate delegate([] { return QString(); });
  QImage canvas(400, 100, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&canvas);
  const QString text = QStringLiteral("video.example.com:443");
  QFont small = painter.font();
  small.setPixelSize(10);
  QFont large = small;
  large.setPixelSize(30);
  // Two pixels more than the text needs at 10 px, so it fits in the small font and must be cut in
  // the 30 px one.
  const int width = QFontMetrics(small, &canvas).horizontalAdvance(text) + 2;
  // The steps share one delegate and build on each other, so their order counts. The last number
  // is how many texts are held after the step: kind m adds a second one, then kind t arriving in
  // the large font drops both and leaves only its own new text, hence 1 and not 3.
  struct Step {
    const char* name;
    char16_t kind;
    QFont font;
    bool cut;
    int kept;
  } steps[] = {
      {"fits in the small font", u't', small, false, 1},
      {"the same text again is kept once", u't', small, false, 1},
      {"another kind in a font of its own", u'm', large, true, 2},
      {"the first kind keeps its text", u't', small, false, 2},
      {"the first kind in the large font", u't', large, true, 1},
      {"back in the small font", u't', small, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    painter.setFont(step.font);
    const ConnectionsDelegate::ShownText& shown = delegate.shown(text, painter, step.kind, width);
    EXPECT_EQ(shown.text.text() != text, step.cut);
    EXPECT_TRUE(shown.text.text().endsWith(QChar(0x2026)) || !step.cut);
    EXPECT_LE(shown.advance, width);
    EXPECT_EQ(delegate.shownTextCount(), step.kept);
  }
}

TEST(SingleLineTextTest, ShowsOutsideTextLiterallyOnOneLine) {
  // The newline, the right-to-left override and the tab each become one replacement character, so
  // the text stays on one line and keeps its reading direction.
  EXPECT_EQ(singleLineText(QStringLiteral("a\nb\u202Ec\td")), QStringLiteral("a\uFFFDb\uFFFDc\uFFFDd"));
  EXPECT_EQ(singleLineText(QString(65536, QLatin1Char('x'))).size(), 513);
  EXPECT_EQ(plainTooltip(QStringLiteral("<b>x</b>")),
            QStringLiteral("<p style=\"white-space:pre-wrap\">&lt;b&gt;x&lt;/b&gt;</p>"));
}

}  // namespace
}  // namespace zelk
