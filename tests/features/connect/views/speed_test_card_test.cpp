/*
 * Checks the speed test card from number formatting up to a whole run. The plain functions for
 * figures, gauge scale, phase labels and needle position are tested first, on tables of values.
 * The card tests then use a dashboard rig that records each run the card starts, and the test
 * itself drives that run by calling its progress callback and completing or failing its hold. The
 * rig's status and port can change under a live card, which is how the disconnected and failing
 * cases are reached.
 */
#include <gtest/gtest.h>

#include <QToolButton>

#include "features/connect/views/speed_test_card.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/features/connect/views/dashboard_rig.h"

namespace zelk::test {
namespace {

TEST(SpeedTestFigures, FormatsScalesAndPhaseLabels) {
  // Below 100 a figure keeps one decimal, from there on none. The choice is made before rounding,
  // so 99.96 reads "100.0 Mbps" and not "100 Mbps". Zero, negative, absent and non-finite values
  // all show a dash.
  const struct {
    std::optional<double> value;
    const char* text;
  } figures[] = {{85.27, "85.3 Mbps"},     {250.4, "250 Mbps"},
                 {99.96, "100.0 Mbps"},    {0, "\u2014"},
                 {-3, "\u2014"},           {std::nullopt, "\u2014"},
                 {std::nan(""), "\u2014"}, {std::numeric_limits<double>::infinity(), "\u2014"}};
  for (const auto& c : figures) EXPECT_EQ(formatMbps(c.value), QString::fromUtf8(c.text));
  // The scale is the first step that is not below the value: 10 still fits on 10, while 10.1 moves
  // up to 50. Above the last step it stays at 1000, so 1500 is off the dial.
  const struct {
    double value;
    double scale;
  } scales[] = {{0, 10},    {10, 10},      {10.1, 50},  {300, 300},
                {500, 500}, {500.1, 1000}, {750, 1000}, {1500, 1000}};
  for (const auto& c : scales) EXPECT_EQ(speedGaugeScale(c.value), c.scale) << c.value;
  EXPECT_EQ(speedPhaseLabel(SpeedTestPhase::latency), QStringLiteral("Preparing"));
  EXPECT_EQ(speedPhaseLabel(SpeedTestPhase::upload), QStringLiteral("Upload speed"));
  EXPECT_EQ(speedPhaseLabel(SpeedTestPhase::download), QStringLiteral("Download speed"));
  // A finished test and no test at all both fall back to the download label.
  EXPECT_EQ(speedPhaseLabel(SpeedTestPhase::done), QStringLiteral("Download speed"));
  EXPECT_EQ(speedPhaseLabel(std::nullopt), QStringLiteral("Download speed"));
  // The needle: left at 0, up at one half, right at 1 (r = min(52, 53.36) = 52, length 35).
  const QSizeF area(130, 92);
  const QPointF centre(65, 92 * 0.78);
  const struct {
    double fraction;
    QPointF end;
  } needles[] = {
      {0, centre + QPointF(-35, 0)}, {0.5, centre + QPointF(0, -35)}, {1, centre + QPointF(35, 0)}};
  for (const auto& c : needles) {
    const QPointF end = SpeedGauge::needleEnd(area, c.fraction);
    EXPECT_NEAR(end.x(), c.end.x(), 1e-9) << c.fraction;
    EXPECT_NEAR(end.y(), c.end.y(), 1e-9) << c.fraction;
  }
}

// The status is set before the card is built, so the card starts out with its run button enabled.
// The card is declared after the rig and is therefore destroyed before it.
struct CardRig {
  DashboardRig rig;
  std::unique_ptr<SpeedTestCard> card;
  explicit CardRig(QSize size = {360, 130}) {
    rig.setStatus(MihomoStatus::connected);
    card = std::make_unique<SpeedTestCard>(rig.sources());
    card->resize(size);
  }
};

TEST(SpeedTestCard, RunsShowsProgressAndTheResult) {
  CardRig c;
  SpeedTestCard& card = *c.card;
  EXPECT_TRUE(card.runButton()->isEnabled());
  EXPECT_EQ(card.statusText(), QStringLiteral("Latency  \u2014"));
  card.run();
  ASSERT_EQ(c.rig.runs.size(), 1u);
  EXPECT_EQ(c.rig.runs[0].port, 4100);
  EXPECT_TRUE(card.isRunning());
  EXPECT_FALSE(card.runButton()->isEnabled());
  EXPECT_EQ(card.statusText(), QStringLiteral("Preparing"));
  // Progress carries the phase, then the download and the upload figure. 42.5 exceeds the step of
  // 10, so the gauge goes to 50.
  c.rig.runs[0].report({SpeedTestPhase::download, 42.5, 0});
  EXPECT_EQ(card.gaugeValue(), 42.5);
  EXPECT_EQ(card.gauge()->scale(), 50);
  c.rig.runs[0].report({SpeedTestPhase::upload, 85.27, 12.25});
  EXPECT_EQ(card.gaugeValue(), 12.25) << "the upload phase shows the upload figure";
  EXPECT_EQ(card.statusText(), QStringLiteral("Upload speed"));
  // The result holds download, upload and latency in that order; 250.4 replaces the 12.25 last
  // reported for the upload.
  c.rig.runs[0].hold.complete(SpeedTestResult{85.27, 250.4, 31});
  EXPECT_FALSE(card.isRunning());
  EXPECT_EQ(formatMbps(card.downloadFigure()), QStringLiteral("85.3 Mbps"));
  EXPECT_EQ(formatMbps(card.uploadFigure()), QStringLiteral("250 Mbps"));
  EXPECT_EQ(card.statusText(), QStringLiteral("Latency  31 ms"));
  card.setCompact(true);
  EXPECT_EQ(card.compactText(), QStringLiteral("\u2193 85.3 Mbps \u00B7 \u2191 250 Mbps"));
  EXPECT_TRUE(card.runButton()->isEnabled());
  // Not connected: disabled, the last result stays.
  c.rig.setStatus(MihomoStatus::recovering);
  EXPECT_FALSE(card.runButton()->isEnabled());
  EXPECT_EQ(card.compactText(), QStringLiteral("\u2193 85.3 Mbps \u00B7 \u2191 250 Mbps"));
}

TEST(SpeedTestCard, EveryFailureEndsInTheOneMessage) {
  const QString message =
      QStringLiteral("Speed test servers are unavailable. Try again later; your connection may still work.");
  {
    CardRig c;
    c.rig.speedPort.reset();  // the listener went away after the status said connected
    // The port is needed when the run starts, so being connected is not enough: without one the
    // card reports the error and no run is recorded.
    c.card->run();
    EXPECT_TRUE(c.rig.runs.empty());
    EXPECT_FALSE(c.card->isRunning());
    EXPECT_EQ(c.card->errorMessage(), message);
    EXPECT_TRUE(c.card->headerIsRed());
    EXPECT_EQ(c.card->statusText(), message);
  }
  {
    CardRig c({360, 110});  // content 102 high: no status line
    c.card->run();
    c.rig.runs[0].hold.fail(std::make_exception_ptr(SpeedTestProxyUnavailableException()));
    EXPECT_EQ(c.card->errorMessage(), message);
    // With no room for the status line, the red header is what still shows the failure.
    EXPECT_FALSE(c.card->statusLineShown());
    EXPECT_TRUE(c.card->headerIsRed());
    EXPECT_TRUE(c.card->runButton()->isEnabled()) << "ready for another run";
    c.card->run();
    EXPECT_FALSE(c.card->errorMessage().has_value()) << "a new run clears the error";
  }
}

TEST(SpeedTestCard, ADroppedCardsRunKeepsANewCardFromStartingASecond) {
  CardRig c;
  c.card->run();
  ASSERT_EQ(c.rig.runs.size(), 1u);
  SpeedTestService::OnProgress report = c.rig.runs[0].report;
  c.card.reset();                             // the user left the dashboard
  report({SpeedTestPhase::download, 10, 0});  // dropped, touches nothing
  // Built from the same sources while the first run is still pending, so its button starts
  // disabled and run() does nothing.
  SpeedTestCard next(c.rig.sources());
  EXPECT_FALSE(next.runButton()->isEnabled());
  next.run();
  EXPECT_EQ(c.rig.runs.size(), 1u) << "no second run beside the first";
  // Completing the old run frees the new card's button, but its figures are not handed over.
  c.rig.runs[0].hold.complete(SpeedTestResult{20, 5, 40});
  EXPECT_TRUE(next.runButton()->isEnabled());
  EXPECT_FALSE(next.result().has_value()) << "the new card shows nothing of the old run";
  next.run();
  EXPECT_EQ(c.rig.runs.size(), 2u);
}

}  // namespace
}  // namespace zelk::test
