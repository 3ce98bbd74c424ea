#pragma once

#include <memory>
#include <vector>

#include <QColor>
#include <QPainterPath>
#include <QString>
#include <QWidget>

#include "core/base/clock.h"

namespace zelk {

class OverflowTooltipText;

// The chart's range: x from 0 to xMax (the longer series, 2..60 samples),
// y from 0 to yMax (above the largest sample, 1 when every sample is zero).
struct TrafficChartRange {
  int xMax = 1;
  double yMax = 1;
  bool operator==(const TrafficChartRange&) const = default;
};

// A sample as the chart draws it: NaN, infinite and negative values are 0.
double trafficChartSample(double value);
TrafficChartRange trafficChartRange(const std::vector<double>& direct, const std::vector<double>& proxy);
// The compact row's figures: "Direct 1.3  Proxy 0.0 MB/s" in the view's language.
QString trafficChartCompactFigures(const QObject* context, const std::vector<double>& direct,
                                   const std::vector<double>& proxy);

// The line and the filled area of one series in a plot of the given size.
struct TrafficSeriesPaths {
  QPainterPath line;
  QPainterPath area;
};
TrafficSeriesPaths trafficSeriesPaths(const std::vector<double>& values, TrafficChartRange range,
                                      QSizeF size);

// One legend entry: a short bar of the series colour and its label.
class TrafficChartLegend final : public QWidget {
  Q_OBJECT
 public:
  TrafficChartLegend(QColor color, QString label, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  QString label() const { return m_label; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor m_color;
  QString m_label;
};

// The dashboard's live chart of the last minute's direct and proxied traffic
// (MiB/s), or in its compact form one row with the latest figures. It draws
// what it is given; a change of the data moves the lines over 150 ms on the
// clock seam, so tests step it by hand.
class TrafficChart24h final : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kTransition{150};
  static constexpr Millis kFrame{16};

  explicit TrafficChart24h(Clock& clock, QWidget* parent = nullptr);
  ~TrafficChart24h() override;

  void setData(std::vector<double> direct, std::vector<double> proxy, QString peakLabel, QString averageLabel,
               bool compact);

  bool compact() const { return m_compact; }
  // What the plot draws now (mid-transition: between the old and new data).
  std::vector<double> shownDirect() const;
  std::vector<double> shownProxy() const;
  TrafficChartRange shownRange() const;
  bool animating() const;

  // Paints the plot alone into `painter` at `size` (the benchmark's entry).
  void paintPlot(class QPainter& painter, QSizeF size) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  class Plot;
  class Figures;
  void retranslate();
  void onFrame();
  double progress() const;

  Clock& m_clock;
  std::unique_ptr<Timer> m_timer;
  Millis m_started{0};
  std::vector<double> m_direct, m_proxy;          // the data given last, cleaned
  std::vector<double> m_fromDirect, m_fromProxy;  // what was shown when it came
  TrafficChartRange m_fromRange, m_range;
  QString m_peakLabel, m_averageLabel;
  bool m_compact = false;

  QWidget* m_full = nullptr;
  OverflowTooltipText* m_title = nullptr;
  Plot* m_plot = nullptr;
  TrafficChartLegend* m_directLegend = nullptr;
  TrafficChartLegend* m_proxyLegend = nullptr;
  QWidget* m_row = nullptr;
  OverflowTooltipText* m_rowTitle = nullptr;
  Figures* m_rowFigures = nullptr;
};

}  // namespace zelk
