#pragma once

#include <functional>
#include <vector>

#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/state.h"
#include "features/traffic/services/traffic_usage_store.h"
#include "features/traffic/views/eased_transition.h"

namespace zelk {

class CountryFlag;
class OverflowTooltipText;
class ReducedMotion;

// A node's share of the top node's bytes: a rounded bar on a dark track that
// grows to its fill.
class NodeRankingBar final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 8;
  static inline const QColor kTrack{0x0F, 0x15, 0x25};

  NodeRankingBar(Clock& clock, QWidget* parent = nullptr);
  // Moves to `fill` (0 to 1) from where the bar stands now.
  void setFill(double fill, const QColor& colour, bool immediate);
  double fill() const { return m_to; }
  // The fill drawn now, part way through a transition.
  double shownFill() const;
  QColor colour() const { return m_colour; }
  bool transitionRunning() const { return m_transition.running(); }

  QSize sizeHint() const override { return {200, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  EasedTransition m_transition;
  double m_from = 0;
  double m_to = 0;
  QColor m_colour;
};

// One ranking row: rank, flag and name above the bar, bytes at the end.
class NodeRankingRow final : public QWidget {
  Q_OBJECT
 public:
  NodeRankingRow(Clock& clock, QWidget* parent = nullptr);
  void setItem(int rank, const TrafficUsageItem& item, double fill, const QColor& colour, bool immediate);
  NodeRankingBar* bar() const { return m_bar; }
  QString nameText() const;
  QString bytesText() const { return m_bytes->text(); }
  QString country() const { return m_country; }

 private:
  QLabel* m_rank;
  QHBoxLayout* m_nameLine;
  CountryFlag* m_flag = nullptr;
  QString m_country;
  OverflowTooltipText* m_name;
  NodeRankingBar* m_bar;
  QLabel* m_bytes;
};

// The second tab of the traffic page: this month's nodes by proxied bytes,
// the first ten shown, with the reset of the ranking.
class NodeRankingView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kShownRows = 10;
  // The bar colours, by position.
  static const std::vector<QColor>& palette();

  using ResetRanking = std::function<QCoro::Task<>()>;

  NodeRankingView(State<std::vector<TrafficUsageItem>>& items, ResetRanking reset,
                  std::function<void()> afterReset, Clock& clock, ReducedMotion& motion,
                  QWidget* parent = nullptr);

  QPushButton* resetButton() const { return m_resetButton; }
  QLabel* emptyText() const { return m_empty; }
  bool resetting() const { return m_resetting; }
  // The shown rows, in order.
  std::vector<NodeRankingRow*> rows() const;
  // Asks, then clears the ranking (the reset button).
  void reset();
  // The element key of a row.
  static QString rowKey(const QString& name);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void retranslate();
  void setResetting(bool resetting);

  State<std::vector<TrafficUsageItem>>& m_items;
  ResetRanking m_reset;
  std::function<void()> m_afterReset;
  Clock& m_clock;
  ReducedMotion& m_motion;
  QPushButton* m_resetButton;
  QLabel* m_empty;
  QWidget* m_scroll;
  QWidget* m_content;
  QVBoxLayout* m_rowsLayout;
  QHash<QString, NodeRankingRow*> m_rows;
  std::vector<QString> m_order;
  bool m_resetting = false;
};

}  // namespace zelk
