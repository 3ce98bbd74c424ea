#pragma once

#include <array>
#include <functional>
#include <vector>

#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/state.h"
#include "features/traffic/models/traffic_summary.h"
#include "features/traffic/services/traffic_usage_store.h"

namespace zelk {

class DesktopToolbar;
class NodeRankingView;
class OverflowTooltipText;
class ReducedMotion;
class ToolbarButton;
class TrafficRevision;
class TrafficTimelineCard;

// What the traffic page watches and drives.
struct TrafficScreenInputs {
  TrafficUsageQueries& queries;
  TrafficRevision& revision;
  State<std::vector<TrafficUsageItem>>& topNodes;
  std::function<QCoro::Task<>()> resetRanking;
  ReducedMotion& motion;
  Clock& clock;
};

// A byte figure that shrinks its type until it fits its card.
class TrafficFittedValue final : public QLabel {
  Q_OBJECT
 public:
  TrafficFittedValue(int pixelSize, QWidget* parent = nullptr);
  void setValue(const QString& text);
  int shownPixelSize() const { return font().pixelSize(); }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  int m_pixelSize;
};

// The recorded usage: four summary cards, what is counted, the earlier
// format's usage when there is any, and the trend and ranking tabs.
class TrafficScreen final : public QWidget {
  Q_OBJECT
 public:
  TrafficScreen(TrafficScreenInputs inputs, QWidget* parent = nullptr);
  // The page over the application-wide holders.
  static TrafficScreen* create(ServiceContainer& services, Clock& clock, QWidget* parent);

  TrafficTimelineCard* timelineCard() const { return m_timeline; }
  NodeRankingView* rankingView() const { return m_ranking; }
  QTabBar* tabs() const { return m_tabs; }
  ToolbarButton* refreshButton() const { return m_refresh; }
  OverflowTooltipText* legacyLine() const { return m_legacy; }
  OverflowTooltipText* estimatedLine() const { return m_estimated; }
  // "Refresh": everything computed again from the stored record.
  void refresh();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void reload();
  void retranslate();
  QString text(const char* english, const char* chinese) const;

  TrafficScreenInputs m_in;
  TrafficSummary m_summary;
  DesktopToolbar* m_toolbar;
  ToolbarButton* m_refresh;
  std::array<OverflowTooltipText*, 4> m_cardLabels{};
  std::array<QLabel*, 4> m_lineLabels{};
  std::array<TrafficFittedValue*, 6> m_values{};
  OverflowTooltipText* m_scope;
  OverflowTooltipText* m_legacy;
  OverflowTooltipText* m_estimated;
  QTabBar* m_tabs;
  QStackedWidget* m_tabPages;
  TrafficTimelineCard* m_timeline;
  NodeRankingView* m_ranking;
};

}  // namespace zelk
