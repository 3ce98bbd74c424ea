#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "host/floating_traffic_window.h"
#include "tests/support/test_env.h"

namespace zelk::host {
namespace {

FloatingTrafficModel enabledModel(bool connected = true, bool traffic = true, double boundary = 0.5) {
  FloatingTrafficModel model;
  model.enabled = true;
  model.connected = connected;
  model.hasTraffic = traffic;
  model.fillBoundary = boundary;
  model.upload = "↑ 1.2 MB/s";
  model.download = "↓ 80 KB/s";
  return model;
}

class FloatingWindow : public ::testing::Test {
 protected:
  FloatingWindow() {
    m_window.attach(&m_main, [this](const char* event) { m_events.push_back(event); });
  }
  QRect workArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

  QWidget m_main;
  FloatingTrafficWindow m_window;
  std::vector<std::string> m_events;
};

TEST_F(FloatingWindow, ShowsAtTheRightEdgeWhileTheMainWindowIsHidden) {
  ASSERT_FALSE(m_main.isVisible());
  EXPECT_TRUE(m_window.update(enabledModel()));
  QWidget* bubble = m_window.bubble();
  ASSERT_NE(bubble, nullptr);
  EXPECT_TRUE(bubble->isVisible());
  EXPECT_EQ(bubble->size(), QSize(111, 111));
  const QRect area = workArea();
  EXPECT_EQ(bubble->pos(), QPoint(area.x() + area.width() - 12 - 111, area.y() + (area.height() - 111) / 2));

  // Turned off it hides but keeps its window; only dispose destroys it.
  FloatingTrafficModel off = enabledModel();
  off.enabled = false;
  EXPECT_TRUE(m_window.update(off));
  EXPECT_EQ(m_window.bubble(), bubble);
  EXPECT_FALSE(bubble->isVisible());
  m_window.dispose();
  EXPECT_EQ(m_window.bubble(), nullptr);
}

TEST_F(FloatingWindow, ClickAsksForTheMainWindowAndDragOnlyMoves) {
  m_window.update(enabledModel());
  QWidget* bubble = m_window.bubble();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(bubble));
  QTest::mouseClick(bubble, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(m_events, std::vector<std::string>{"showMain"});

  // A drag far beyond the left edge stays inside the work area, and the
  // bubble keeps its place when shown again.
  const QPoint start = bubble->pos();
  QTest::mousePress(bubble, Qt::LeftButton, {}, QPoint(50, 50));
  QTest::mouseMove(bubble, QPoint(50, 50) - QPoint(5000, 40));
  QTest::mouseRelease(bubble, Qt::LeftButton, {}, QPoint(50, 50) - QPoint(5000, 40));
  EXPECT_EQ(m_events.size(), 1u) << "a drag is no click";
  EXPECT_EQ(bubble->pos(), QPoint(workArea().x(), start.y() - 40));
  FloatingTrafficModel off = enabledModel();
  off.enabled = false;
  m_window.update(off);
  m_window.update(enabledModel());
  EXPECT_EQ(bubble->pos(), QPoint(workArea().x(), start.y() - 40));
}

TEST_F(FloatingWindow, ClosingTurnsTheBubbleOffAndDisposeSilencesIt) {
  m_window.update(enabledModel());
  QWidget* bubble = m_window.bubble();
  bubble->close();
  EXPECT_FALSE(bubble->isVisible());
  EXPECT_FALSE(m_window.model().enabled);
  EXPECT_EQ(m_events, std::vector<std::string>{"close"});

  m_window.update(enabledModel());
  m_window.dispose();
  m_window.update(enabledModel());
  QTest::mouseClick(m_window.bubble(), Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(m_events.size(), 1u) << "no events after dispose";
}

TEST(FloatingWindowPlacement, ClampKeepsTheBubbleInsideTheWorkArea) {
  struct Case {
    const char* name;
    QPoint position;
    QRect area;
    QPoint expected;
  };
  const Case cases[] = {
      {"inside", {100, 100}, {0, 0, 1280, 720}, {100, 100}},
      {"past the right and bottom", {1250, 700}, {0, 0, 1280, 720}, {1280 - 111, 720 - 111}},
      {"second monitor's left edge", {1900, 10}, {1920, 0, 1920, 1040}, {1920, 10}},
      {"area smaller than the bubble keeps left and top", {50, 50}, {10, 20, 80, 60}, {10, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatingTrafficWindow::clampToWorkArea(c.position, 111, c.area), c.expected) << c.name;
  }
}

TEST(FloatingWindowLook, Screenshot) {
  // Written for people to look at; the four states side by side.
  QWidget main;
  FloatingTrafficWindow window;
  window.attach(&main, {});
  QImage sheet(4 * 111, 111, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(QColor(0x30, 0x30, 0x30));
  const FloatingTrafficModel states[] = {enabledModel(true, true, 0.25), enabledModel(true, true, 0.8),
                                         enabledModel(true, false), enabledModel(false, false)};
  QPainter painter(&sheet);
  for (int i = 0; i < 4; ++i) {
    window.update(states[i]);
    painter.drawPixmap(i * 111, 0, window.bubble()->grab());
  }
  painter.end();
  // Upload colours (warm) above the boundary, download colours (blue) below.
  const QColor upper = sheet.pixelColor(55, 30);
  const QColor lower = sheet.pixelColor(55, 100);
  EXPECT_GT(upper.red(), upper.blue());
  EXPECT_GT(lower.blue(), lower.red());
  const QString folder = test::binDir() + QStringLiteral("/../screenshots");
  ASSERT_TRUE(QDir().mkpath(folder));
  EXPECT_TRUE(sheet.save(folder + QStringLiteral("/floating_traffic_window.png")));
}

}  // namespace
}  // namespace zelk::host
