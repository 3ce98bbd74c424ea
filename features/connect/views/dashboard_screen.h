#pragma once

#include <QPointer>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/connect/views/dashboard_sources.h"

class QVBoxLayout;

namespace zelk {

class CurrentNodeCard;
class HeroCard;
class SpeedTestCard;
class Stats2x2;
template <typename T>
class DesktopDropdown;

// The toolbar's language drop-down: "System default" and the 16 languages.
class LanguageQuickSwitcher final : public QWidget {
  Q_OBJECT
 public:
  LanguageQuickSwitcher(const DashboardSources& sources, QWidget* parent = nullptr);
  DesktopDropdown<QString>* dropdown() const { return m_dropdown; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  DashboardSources m_sources;
  DesktopDropdown<QString>* m_dropdown = nullptr;
};

// "12.34 MB/s", the chart's peak and average texts; "—" for a value that is no number.
QString chartRateText(double mebibytesPerSecond);

// The map area with what floats over it: the metrics strip at the bottom
// right, the traffic chart above the speed test card at the bottom left.
class DashboardMapArea final : public QWidget {
  Q_OBJECT
 public:
  DashboardMapArea(QWidget* map, Stats2x2* stats, QWidget* chart, SpeedTestCard* speed,
                   QWidget* parent = nullptr);
  QWidget* map() const { return m_map; }
  QWidget* chart() const { return m_chart; }
  // Replaces the map or the chart (their widgets take the same place).
  void setMap(QWidget* map);
  void setChart(QWidget* chart);
  bool chartCompact() const;

 signals:
  // The floating parts took their places (the map area's size changed).
  void placed();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QWidget* m_map;
  Stats2x2* m_stats;
  QWidget* m_chart;
  SpeedTestCard* m_speed;
};

// The home page: the map with its metrics, chart and speed test, the current
// outlet card with the pickers and the hero, and the proxy listener bar.
class DashboardScreen final : public QWidget {
  Q_OBJECT
 public:
  DashboardScreen(DashboardSources sources, QWidget* parent = nullptr);

  // Awaits an operation; its failure becomes a notice while the page is shown.
  void runAction(SharedResult<> operation);
  void showMessage(const QString& text);

  // The five picker flows.
  void showNodePicker();
  void showSubscriptionPicker();
  void showGroupPicker();
  void showFrontProxyPicker();
  void showPolicyPicker();

  DashboardMapArea* mapArea() const { return m_mapArea; }
  CurrentNodeCard* outletCard() const { return m_card; }
  HeroCard* hero() const { return m_hero; }
  SpeedTestCard* speedTestCard() const { return m_speed; }
  Stats2x2* stats() const { return m_stats; }
  LanguageQuickSwitcher* languageSwitcher() const { return m_language; }
  const DashboardSources& sources() const { return m_sources; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool isShown() const;
  void refreshChart();

  DashboardSources m_sources;
  LanguageQuickSwitcher* m_language = nullptr;
  QWidget* m_content = nullptr;
  DashboardMapArea* m_mapArea = nullptr;
  Stats2x2* m_stats = nullptr;
  SpeedTestCard* m_speed = nullptr;
  HeroCard* m_hero = nullptr;
  CurrentNodeCard* m_card = nullptr;
};

}  // namespace zelk
