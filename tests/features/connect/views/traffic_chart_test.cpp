#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QPainter>
#include <QVBoxLayout>

#include "ui/widgets/overflow_tooltip_text.h"
#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/views/traffic_chart.h"
#include "tests/support/language_direction.h"
#include "tests/support/mirrored_painting.h"
#include "tests/ui/widgets/widget_test_support.h"

namespace zelk::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
T* chartChild(QWidget& view, const char* name) {
  auto* found = view.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

bool pathIsFinite(const QPainterPath& path) {
  for (int i = 0; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    if (!std::isfinite(e.x) || !std::isfinite(e.y)) return false;
  }
  return true;
}

TEST(TrafficChartRange, SpansTheLongerSeriesWithinTwoToSixtySamples) {
  struct Case {
    std::vector<double> direct, proxy;
    int xMax;
    double yMax;
  };
  const std::vector<double> sixty(60, 2.0);
  const Case cases[] = {
      {{}, {}, 1, 1.0},                               // empty: 0..1, unit scale
      {{0, 0, 0}, {}, 2, 1.0},                        // zeros keep a unit scale
      {{1, 2, 3}, {}, 2, 3 * 1.15},                   // 3 samples: 0..2
      {sixty, sixty, 59, 2 * 1.15},                   // 60: 0..59
      {std::vector<double>(61, 1.0), {}, 59, 1.15},   // never past 60
      {{kNaN, kInf, -5, 4}, {1e12}, 3, 1e12 * 1.15},  // bad samples count as 0
  };
  for (const Case& c : cases) {
    const TrafficChartRange range = trafficChartRange(c.direct, c.proxy);
    EXPECT_EQ(range.xMax, c.xMax);
    EXPECT_DOUBLE_EQ(range.yMax, c.yMax);
  }
}

TEST(TrafficChartRange, BadSamplesGiveFiniteCoordinatesAndZerosLieOnTheBottom) {
  const QSizeF size(300, 100);
  const std::vector<double> bad = {kNaN, kInf, -kInf, -3, 1e12, 0};
  const TrafficSeriesPaths paths = trafficSeriesPaths(bad, trafficChartRange(bad, {}), size);
  EXPECT_TRUE(pathIsFinite(paths.line));
  EXPECT_TRUE(pathIsFinite(paths.area));

  const std::vector<double> zeros(60, 0.0);
  const TrafficSeriesPaths flat = trafficSeriesPaths(zeros, trafficChartRange(zeros, zeros), size);
  ASSERT_EQ(flat.line.elementCount(), 60);
  for (int i = 0; i < flat.line.elementCount(); ++i) EXPECT_DOUBLE_EQ(flat.line.elementAt(i).y, 100.0);
  EXPECT_DOUBLE_EQ(flat.line.elementAt(59).x, 300.0);
  // One sample: a point at the left edge, no division by a zero span.
  EXPECT_TRUE(pathIsFinite(trafficSeriesPaths({5}, trafficChartRange({5}, {}), size).line));
  EXPECT_TRUE(trafficSeriesPaths({}, trafficChartRange({}, {}), size).line.isEmpty());
}

TEST(TrafficChartCompact, ShowsTheLastSamplesWithOneDecimal) {
  struct Case {
    const char* language;
    std::vector<double> direct, proxy;
    const char* expected;
  };
  const Case cases[] = {
      {"en", {0.5, 1.26}, {0.04}, "Direct 1.3  Proxy 0.0 MB/s"},
      {"en", {}, {}, "Direct 0.0  Proxy 0.0 MB/s"},
      {"en", {kNaN}, {-2}, "Direct 0.0  Proxy 0.0 MB/s"},
      {"zh", {12.34}, {0.06}, "直连 12.3  代理 0.1 MB/s"},
  };
  for (const Case& c : cases) {
    QObject context;
    DesktopLocaleScope::set(&context, QString::fromLatin1(c.language));
    EXPECT_EQ(trafficChartCompactFigures(&context, c.direct, c.proxy), QString::fromUtf8(c.expected));
  }
}

TEST(TrafficChart24h, ChangedDataMovesLinearlyOver150MsOnTheClock) {
  FakeClock clock;
  TrafficChart24h chart(clock);
  chart.setData({0, 0}, {0, 0}, QStringLiteral("0.00 MB/s"), QStringLiteral("0.00 MB/s"), false);
  clock.advance(Millis(200));
  EXPECT_FALSE(chart.animating());

  chart.setData({0, 4}, {0, 2}, QStringLiteral("6.00 MB/s"), QStringLiteral("3.00 MB/s"), false);
  EXPECT_TRUE(chart.animating());
  EXPECT_EQ(chart.shownDirect(), (std::vector<double>{0, 0}));
  clock.advance(Millis(75));
  EXPECT_NEAR(chart.shownDirect()[1], 2.0, 0.3);
  EXPECT_NEAR(chart.shownProxy()[1], 1.0, 0.15);
  EXPECT_GT(chart.shownRange().yMax, 1.0);
  EXPECT_LT(chart.shownRange().yMax, 4 * 1.15);
  // A sample arriving mid-way starts from what is on screen, not from the old data.
  const double midway = chart.shownDirect()[1];
  chart.setData({0, 8}, {0, 2}, {}, {}, false);
  EXPECT_DOUBLE_EQ(chart.shownDirect()[1], midway);
  // Frames come every 16 ms: the first at or past 150 ms ends the transition.
  clock.advance(Millis(160));
  EXPECT_FALSE(chart.animating());
  EXPECT_EQ(chart.shownDirect(), (std::vector<double>{0, 8}));
  EXPECT_DOUBLE_EQ(chart.shownRange().yMax, 8 * 1.15);
  // The same data again is no change.
  chart.setData({0, 8}, {0, 2}, {}, {}, false);
  EXPECT_FALSE(chart.animating());
}

TEST(TrafficChart24h, TitleTooltipAndCompactRowCarryThePeakAndAverage) {
  FakeClock clock;
  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  auto* layout = new QVBoxLayout(&window);
  auto* chart = new TrafficChart24h(clock, &window);
  layout->addWidget(chart);
  chart->setData({1.26}, {0.04}, QStringLiteral("1.30 MB/s"), QStringLiteral("0.02 MB/s"), false);
  showWindow(window, {360, 200});
  auto* title = chartChild<OverflowTooltipText>(*chart, "trafficChartTitle");
  EXPECT_EQ(title->text(), QStringLiteral("Live traffic (last 60 seconds)"));
  EXPECT_EQ(title->shownTooltip(), QStringLiteral("Peak 1.30 MB/s · Average 0.02 MB/s"));
  EXPECT_TRUE(chartChild<QWidget>(*chart, "trafficChartPlot")->isVisible());
  EXPECT_FALSE(chartChild<QWidget>(*chart, "trafficChartCompact")->isVisible());

  chart->setData({1.26}, {0.04}, QStringLiteral("1.30 MB/s"), QStringLiteral("0.02 MB/s"), true);
  settleUi();
  EXPECT_FALSE(chartChild<QWidget>(*chart, "trafficChartPlot")->isVisible());
  auto* row = chartChild<QWidget>(*chart, "trafficChartCompact");
  EXPECT_TRUE(row->isVisible());
  EXPECT_EQ(row->toolTip(),
            QStringLiteral("Live traffic (last 60 seconds) · Peak 1.30 MB/s · Average 0.02 MB/s"));
  EXPECT_EQ(chartChild<OverflowTooltipText>(*chart, "trafficChartCompactTitle")->text(),
            QStringLiteral("Traffic"));
  EXPECT_EQ(chartChild<QWidget>(*chart, "trafficChartFigures")->accessibleName(),
            QStringLiteral("Direct 1.3  Proxy 0.0 MB/s"));

  DesktopLocaleScope::set(&window, QStringLiteral("zh"));
  settleUi();
  EXPECT_EQ(chartChild<OverflowTooltipText>(*chart, "trafficChartCompactTitle")->text(),
            QStringLiteral("实时流量"));
}

// The compact row's figures sit at its trailing end: on the left in Arabic.
TEST(TrafficChart24h, CompactFiguresSitAtTheTrailingEnd) {
  const auto figures = [](Qt::LayoutDirection direction) {
    const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
    QGuiApplication::setLayoutDirection(direction);
    FakeClock clock;
    QWidget window;
    window.setLayoutDirection(direction);
    auto* layout = new QVBoxLayout(&window);
    auto* chart = new TrafficChart24h(clock, &window);
    layout->addWidget(chart);
    chart->setData({1.26}, {0.04}, QStringLiteral("1.30 MB/s"), QStringLiteral("0.02 MB/s"), true);
    showWindow(window, {600, 48});  // wider than the figures need
    settleUi();
    const QImage image = chartChild<QWidget>(*chart, "trafficChartFigures")->grab().toImage();
    QGuiApplication::setLayoutDirection(before);
    return image;
  };
  // The figures are one left-to-right text: one part.
  EXPECT_EQ(test::mirroringFaults(figures(Qt::LeftToRight), figures(Qt::RightToLeft), 0, -1, 2, 1000),
            QStringList());
}

// Rising traffic on the left, a steady proxy stream on the right: in Arabic
// the time axis still runs left to right.
TEST(TrafficChart24h, Screenshots) {
  std::vector<double> direct, proxy;
  for (int i = 0; i < 60; ++i) {
    direct.push_back(i < 30 ? 0.2 + 0.05 * i : 1.8 - 0.02 * (i - 30));
    proxy.push_back(0.6 + 0.4 * std::sin(i / 5.0));
  }
  for (const char* language : {"en", "zh", "ar"}) {
    for (const bool compact : {false, true}) {
      FakeClock clock;
      QWidget window;
      window.setStyleSheet(QStringLiteral("background:#111827;"));
      DesktopLocaleScope::set(&window, QString::fromLatin1(language));
      test::setLanguageDirection(window, QString::fromLatin1(language));
      auto* layout = new QVBoxLayout(&window);
      auto* chart = new TrafficChart24h(clock, &window);
      layout->addWidget(chart);
      chart->setData(direct, proxy, QStringLiteral("2.40 MB/s"), QStringLiteral("1.31 MB/s"), compact);
      clock.advance(Millis(200));
      showWindow(window, {360, compact ? 48 : 200});
      settleUi();
      auto* plot = chartChild<QWidget>(*chart, "trafficChartPlot");
      EXPECT_EQ(plot->layoutDirection(), Qt::LeftToRight);
      if (!compact) {
        // The newest (right-most) samples are the proxy line near 0.6..1.0 MB/s
        // and the direct line near 1.2: the right edge of the plot is coloured.
        const QImage image = plot->grab().toImage();
        EXPECT_NE(image.pixelColor(image.width() - 2, image.height() - 4), image.pixelColor(1, 1));
        // Both legend labels show whole, as they are painted.
        for (const char* name : {"trafficChartDirectLegend", "trafficChartProxyLegend"}) {
          auto* legend = chartChild<TrafficChartLegend>(*chart, name);
          EXPECT_EQ(legend->fontMetrics().elidedText(legend->label(), Qt::ElideRight, legend->width() - 16),
                    legend->label())
              << name;
        }
      }
      saveScreenshot(window, QStringLiteral("traffic_chart_%1_%2")
                                 .arg(QString::fromLatin1(language),
                                      compact ? QStringLiteral("compact") : QStringLiteral("full")));
    }
  }
}

}  // namespace
}  // namespace zelk::test
