/*
 * Tests the card that charts a week of traffic: its figures, scale, bars, tooltip, translations
 * and animation. A test hands it a timeline in which only the last of seven days can carry
 * traffic, then reads labels or chart geometry back. Unless motion is reduced, bar heights move
 * with the fake clock, so step() advances the time and then lets queued events run. Tests of
 * finished geometry turn on reduced motion before showing the card, so that no growth is under
 * way.
 */
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/traffic/views/traffic_timeline_card.h"
#include "platform/reduced_motion.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// Takes download before upload, while a timeline point holds upload first; the swap below is
// deliberate.
TrafficTimeline week(double lastDown, double lastUp) {
  TrafficTimeline timeline;
  for (int day = 1; day <= 7; ++day) {
    timeline.points.push_back({QStringLiteral("2027-03-%1").arg(day, 2, 10, QLatin1Char('0')),
                               day == 7 ? lastUp : 0.0, day == 7 ? lastDown : 0.0});
  }
  return timeline;
}

class TrafficTimelineCardTest : public ::testing::Test {
 protected:
  // Showing matters because the bars do not grow until the chart has been exposed. The assertion
  // leaves only this helper, not the calling test.
  void show(const TrafficTimeline& timeline) {
    card.resize(740, 360);
    card.setTimeline(timeline);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    test::drainEvents();
  }
  void step(Millis by) {
    clock.advance(by);
    test::drainEvents();
  }
  // The key is the label's object name and has to exist, as the result of findChild is used
  // directly.
  QString stat(const char* key) const { return card.findChild<QLabel*>(QString::fromLatin1(key))->text(); }
  // In the timeline's units, not pixels, and as drawn at this moment, so it lies between two
  // values during a transition.
  double barTotal(int index) const {
    const auto [down, up] = card.chart()->shownHeights(index);
    return down + up;
  }

  // The card is built from both objects, so they stand before it and outlive it. Changing motion
  // later still affects the card.
  FakeClock clock;
  ReducedMotion motion;
  TrafficTimelineCard card{clock, motion};
};

TEST_F(TrafficTimelineCardTest, FiguresRangeAndGrid) {
  struct Case {
    const char* name;
    double down;
    double up;
    const char* peak;
    const char* average;
    const char* total;
    double maxY;
    std::vector<double> grid;
  };
  const Case cases[] = {
      {"no traffic", 0, 0, "0.0 GB", "0.0 GB", "0.0 GB", 1.0, {0, 1}},
      {"one day of 3 GiB", 2.5, 0.5, "3.0 GB", "0.4 GB", "3.0 GB", 3.6, {0, 1, 2, 3}},
      {"figures below a tenth", 0.04, 0, "0.0 GB", "0.0 GB", "0.0 GB", 1.0, {0, 1}},
      {"a large day", 80, 20, "100.0 GB", "14.3 GB", "100.0 GB", 120.0, {0, 50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.setTimeline(week(c.down, c.up));
    EXPECT_EQ(stat("traffic-trend-peak"), c.peak);
    EXPECT_EQ(stat("traffic-trend-average"), c.average);
    EXPECT_EQ(stat("traffic-trend-total"), c.total);
    EXPECT_NEAR(card.chart()->maxY(), c.maxY, 1e-9);
    EXPECT_EQ(card.chart()->gridValues(), c.grid);
  }
}

// The chart runs left to right in every language: in Arabic it is drawn as
// in English, its axis figures against the plot (the painter takes the
// application's direction and would turn their alignment away from it).
TEST_F(TrafficTimelineCardTest, TheChartIsDrawnTheSameInArabic) {
  // Without animation both pictures show finished bars; otherwise they could differ by a moment of
  // growth.
  motion.setReduced(true);
  show(week(2.5, 0.5));
  const auto drawn = [&](Qt::LayoutDirection direction) {
    // The direction belongs to the whole application, so it is put back before the lambda returns.
    const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
    QGuiApplication::setLayoutDirection(direction);
    card.setLayoutDirection(direction);
    test::drainEvents();
    const QImage image = card.chart()->grab().toImage();
    QGuiApplication::setLayoutDirection(before);
    return image;
  };
  EXPECT_TRUE(drawn(Qt::LeftToRight) == drawn(Qt::RightToLeft));
}

TEST_F(TrafficTimelineCardTest, BarsLabelsAndTooltip) {
  motion.setReduced(true);
  show(week(2.5, 0.5));
  TrafficBarChart* chart = card.chart();
  EXPECT_EQ(TrafficBarChart::bottomLabel(QStringLiteral("2027-03-07")), "03-07");
  EXPECT_EQ(TrafficBarChart::bottomLabel(QStringLiteral("3-07")), "3-07");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(chart->barRect(i).height(), 0.0);
  const QRectF last = chart->barRect(6);
  // The bar fills 3.0 / 3.6 of the plot, which is the chart's height without the top margin and
  // the axis labels.
  EXPECT_NEAR(
      last.height() / (chart->height() - TrafficBarChart::kTopMargin - TrafficBarChart::kBottomAxisHeight),
      3.0 / 3.6, 1e-6);
  EXPECT_GT(last.left(), chart->barRect(5).left()) << "oldest on the left";

  QTest::mouseMove(chart, last.center().toPoint());
  EXPECT_EQ(chart->hoveredBar(), 6);
  EXPECT_EQ(chart->tooltipText(6), "2027-03-07\nDownload 2.5 GB\nUpload 0.5 GB");
  // The tallest bar leaves no room above it: its tooltip stays on the chart.
  EXPECT_GE(chart->tooltipRect().top(), 0.0);
  // An empty day has a bar of no height, so its tooltip has room and sits centred, one gap above
  // the baseline.
  chart->hoverBar(5);
  const QRectF tip = chart->tooltipRect();
  EXPECT_EQ(tip.width(), TrafficBarChart::kTooltipWidth);
  EXPECT_NEAR(tip.bottom(), chart->barRect(5).top() - TrafficBarChart::kTooltipGap, 0.5);
  EXPECT_NEAR(tip.center().x(), chart->barRect(5).center().x(), 0.5);
  EXPECT_EQ(chart->tooltipText(5), "2027-03-06\nDownload 0.0 GB\nUpload 0.0 GB");
  // In Arabic each figure is one left-to-right run: number, then unit.
  DesktopLocaleScope::set(chart, QStringLiteral("ar"));
  EXPECT_TRUE(
      chart->tooltipText(6).endsWith(QString(QChar(0x200E)) + QStringLiteral("0.5 GB") + QChar(0x200E)))
      << chart->tooltipText(6).toStdString();
}

TEST_F(TrafficTimelineCardTest, TheWeeksSumReadsTotalInEveryLanguage) {
  // Its Chinese text is also the connections page's "Total traffic".
  struct Case {
    const char* language;
    const char* total;
    const char* notShown;
  } cases[] = {{"en", "Total", "Total traffic"},
               {"zh", "总流量", ""},
               {"ru", "Итого", "Всего трафика"},
               {"de", "Gesamt", "Gesamter Datenverkehr"}};
  show(week(1.0, 1.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // The language changes on a card already on screen, and the labels are read without draining
    // events, so they have to be updated within this call.
    DesktopLocaleScope::set(&card, QString::fromLatin1(c.language));
    QStringList texts;
    for (const QLabel* label : card.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.total))) << texts.join(" | ").toStdString();
    // Chinese uses one text for both meanings, so there is no wrong one to look for.
    if (*c.notShown != 0) {
      EXPECT_FALSE(texts.contains(QString::fromUtf8(c.notShown)));
    }
  }
}

TEST_F(TrafficTimelineCardTest, BarWidthFollowsTheWidthWithinItsBounds) {
  const std::pair<int, int> cases[] = {{300, 24}, {600, 40}, {1400, 64}};
  card.setTimeline(week(1, 1));
  for (const auto& [width, bar] : cases) {
    SCOPED_TRACE(width);
    // The chart is resized directly on a card that was never shown, so barWidth() has to work from
    // the current width without a paint.
    card.chart()->resize(width, 240);
    EXPECT_EQ(card.chart()->barWidth(), bar);
  }
}

TEST_F(TrafficTimelineCardTest, BarsGrowOnceShownAndMoveToNewHeights) {
  card.setTimeline(week(2, 1));
  step(Millis(1000));
  EXPECT_EQ(barTotal(6), 0.0) << "no growth before the chart is seen";
  show(week(2, 1));
  EXPECT_EQ(barTotal(6), 0.0);
  step(Millis(352));
  // About half of the 700 ms has passed, but the easing is fast at first: the bar stands near 2.63
  // of 3.0.
  EXPECT_NEAR(barTotal(6), 3.0 * EasedTransition::easeOutCubic(352.0 / 700.0), 0.05);
  // 752 ms in all, past the end, so the height must be exact and the transition over.
  step(Millis(400));
  EXPECT_EQ(barTotal(6), 3.0);
  EXPECT_FALSE(card.chart()->transitionRunning());

  card.setTimeline(week(0.5, 0.5));
  EXPECT_EQ(barTotal(6), 3.0) << "a new timeline moves from where the bar stands";
  step(Millis(720));
  EXPECT_EQ(barTotal(6), 1.0);

  motion.setReduced(true);
  // The clock is not advanced after this, so the new height cannot come from an animation.
  card.setTimeline(week(4, 0));
  EXPECT_EQ(barTotal(6), 4.0) << "reduced motion changes at once";
}

}  // namespace
}  // namespace zelk
