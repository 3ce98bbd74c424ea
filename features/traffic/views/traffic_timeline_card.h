#pragma once

#include <array>
#include <vector>

#include <QLabel>
#include <QWidget>

#include "core/base/clock.h"
#include "features/traffic/models/traffic_summary.h"
#include "features/traffic/views/eased_transition.h"

namespace zelk {

class ReducedMotion;

// The seven days of proxied traffic as stacked bars (download below, upload
// above), painted here: a chart component could neither round the bars nor
// size them in pixels.
class TrafficBarChart final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAxisWidth = 32;
  static constexpr int kBottomAxisHeight = 22;
  static constexpr int kTopMargin = 12;
  static constexpr int kTooltipWidth = 120;
  static constexpr int kTooltipGap = 16;
  static inline const QColor kDownloadColor{0x3B, 0x82, 0xF6};
  static inline const QColor kUploadColor{0x22, 0xC5, 0x5E};

  TrafficBarChart(Clock& clock, ReducedMotion& motion, QWidget* parent = nullptr);

  // Moves the bars to the new heights, growing from 0 the first time; the
  // first transition waits until the chart is on screen.
  void setTimeline(const TrafficTimeline& timeline);
  const TrafficTimeline& timeline() const { return m_timeline; }

  // The top of the vertical range: at least 1.0, else the peak with a fifth
  // of head room.
  double maxY() const;
  // Whole-number grid values from 0 to the top of the range.
  std::vector<double> gridValues() const;
  int barWidth() const;
  // Where bar `index` stands at its current (transitioning) height.
  QRectF barRect(int index) const;
  // The bar's current download and upload heights, in GB.
  std::pair<double, double> shownHeights(int index) const;
  bool transitionRunning() const { return m_transition.running(); }

  static QString bottomLabel(const QString& day);
  // The tooltip of bar `index`: its day, then download and upload.
  QString tooltipText(int index) const;
  int hoveredBar() const { return m_hovered; }
  // Points at bar `index` as the pointer would (-1: none).
  void hoverBar(int index);
  QRectF tooltipRect() const;

  QSize sizeHint() const override { return {640, 260}; }
  QSize minimumSizeHint() const override { return {320, 160}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QRectF plotRect() const;
  double slotWidth() const;
  int barAt(const QPointF& point) const;
  void startTransition();

  ReducedMotion& m_motion;
  TrafficTimeline m_timeline;
  std::vector<std::pair<double, double>> m_from;
  std::vector<std::pair<double, double>> m_to;
  EasedTransition m_transition;
  bool m_pending = false;
  int m_hovered = -1;
};

// The first tab of the traffic page: peak, average and total, the chart and
// its legend.
class TrafficTimelineCard final : public QWidget {
  Q_OBJECT
 public:
  TrafficTimelineCard(Clock& clock, ReducedMotion& motion, QWidget* parent = nullptr);

  void setTimeline(const TrafficTimeline& timeline);
  TrafficBarChart* chart() const { return m_chart; }
  // A figure in GB with exactly one decimal.
  static QString gb(double value);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  QString text(const char* english, const char* chinese) const;

  TrafficBarChart* m_chart;
  std::array<QLabel*, 3> m_statLabels{};
  std::array<QLabel*, 3> m_statValues{};
  QLabel* m_downloadLegend;
  QLabel* m_uploadLegend;
};

}  // namespace zelk
