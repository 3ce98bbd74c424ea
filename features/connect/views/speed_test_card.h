#pragma once

#include <optional>

#include <QPointer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWidget>

#include "features/connect/views/dashboard_sources.h"

class QLabel;
class QStackedLayout;

namespace zelk {

// "—" for no value or one of 0 or less (NaN too); one decimal below 100, none from 100 on; " Mbps".
QString formatMbps(std::optional<double> mbps);
// The smallest of 10, 50, 100, 300, 500 and 1000 not below `value`; 1000 above 500.
double speedGaugeScale(double value);
// "Preparing", "Upload speed" or "Download speed" for the phase (none: download).
QString speedPhaseLabel(std::optional<SpeedTestPhase> phase, const QObject* context = nullptr);

// The half-circle gauge: track, value arc, needle and hub.
class SpeedGauge final : public QWidget {
  Q_OBJECT
 public:
  explicit SpeedGauge(QWidget* parent = nullptr);
  // Redraws only when the value, scale or running flag changed.
  void setState(double value, double scale, bool running);
  double value() const { return m_value; }
  double scale() const { return m_scale; }
  // The needle's end for an area of w by h (for the painter and its tests).
  static QPointF needleEnd(QSizeF area, double fraction);
  QSize sizeHint() const override { return {130, 92}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double m_value = 0;
  double m_scale = 10;
  bool m_running = false;
};

// One figure line of the card: arrow, label and value in its colour; below
// 32 high a single line of arrow and value.
class CompactMetric final : public QWidget {
  Q_OBJECT
 public:
  CompactMetric(const QString& objectName, const QString& arrow, const QColor& color,
                QWidget* parent = nullptr);
  void setTexts(const QString& label, const QString& value);
  QString value() const { return m_value; }
  bool isTwoLines() const { return height() >= 32; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_arrow;
  QColor m_color;
  QString m_label;
  QString m_value;
};

// Measures the current outlet: latency, download and upload through the
// core's speed-test listener, shown on a gauge with the two figures.
class SpeedTestCard final : public QWidget {
  Q_OBJECT
 public:
  SpeedTestCard(const DashboardSources& sources, QWidget* parent = nullptr);

  void setCompact(bool compact);
  bool isCompact() const { return m_compact; }
  bool isRunning() const { return m_running; }
  const std::optional<SpeedTestProgress>& progress() const { return m_progress; }
  const std::optional<SpeedTestResult>& result() const { return m_result; }
  const std::optional<QString>& errorMessage() const { return m_error; }

  QToolButton* runButton() const;
  SpeedGauge* gauge() const { return m_gauge; }
  // The figures as shown.
  std::optional<double> downloadFigure() const;
  std::optional<double> uploadFigure() const;
  double gaugeValue() const;
  QString compactText() const;
  QString statusText() const;  // empty when the status line is not shown
  bool statusLineShown() const;
  QString headerText() const;
  bool headerIsRed() const { return m_error.has_value(); }
  QString shownValueText() const;

  void run();
  // Ends the gauge's move at once (a still picture of the card).
  void settleGauge();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void onProgress(const SpeedTestProgress& progress);
  void onFinished(std::optional<SpeedTestResult> result);

  DashboardSources m_sources;
  bool m_compact = false;
  bool m_running = false;
  std::optional<SpeedTestProgress> m_progress;
  std::optional<SpeedTestResult> m_result;
  std::optional<QString> m_error;
  double m_shown = 0;
  double m_target = 0;
  bool m_shownOnce = false;
  QVariantAnimation m_animation;

  QStackedLayout* m_forms = nullptr;
  QWidget* m_full = nullptr;
  QWidget* m_compactForm = nullptr;
  SpeedGauge* m_gauge = nullptr;
  QLabel* m_value = nullptr;
  QLabel* m_phase = nullptr;
  QLabel* m_header = nullptr;
  QToolButton* m_run = nullptr;
  CompactMetric* m_download = nullptr;
  CompactMetric* m_upload = nullptr;
  QLabel* m_status = nullptr;
  QLabel* m_compactIcon = nullptr;
  QLabel* m_compactText = nullptr;
  QToolButton* m_compactRun = nullptr;
};

}  // namespace zelk
