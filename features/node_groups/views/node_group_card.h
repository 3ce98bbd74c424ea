#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QToolButton>

#include "features/nodes/models/node_group.h"

namespace zelk {

// Member countries: (two-letter code, members with it), most members first,
// ties by code. "UK" counts as "GB"; codes other than two letters A-Z are skipped.
std::vector<std::pair<QString, int>> rankNodeGroupCountries(const std::vector<Node>& members);

// The flags of a ranking, 20 px wide each, wrapping onto further lines; each
// flag's tooltip is its code and count.
class CountryFlagStrip : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFlagWidth = 20;
  static constexpr int kFlagHeight = 15;
  static constexpr int kGap = 6;

  explicit CountryFlagStrip(QWidget* parent = nullptr);
  void setRanking(std::vector<std::pair<QString, int>> ranking);
  const std::vector<std::pair<QString, int>>& ranking() const { return m_ranking; }
  // The tooltip at a point, empty outside every flag.
  QString tooltipAt(QPoint point) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect flagRect(int index, int width) const;

  std::vector<std::pair<QString, int>> m_ranking;
};

// The column widths of the group table.
struct NodeGroupColumns {
  static constexpr int kName = 210;
  static constexpr int kNodes = 95;
  static constexpr int kStrategy = 160;
  static constexpr int kActions = 112;
  static constexpr int kMinTableWidth = 880;
};

// One row of the group table.
class NodeGroupCard : public QFrame {
  Q_OBJECT
 public:
  NodeGroupCard(const NodeGroup& group, bool current, const std::vector<Node>& nodes,
                std::function<void()> use, std::function<void()> edit, std::function<void()> remove,
                QWidget* parent = nullptr);

  // Shows `group` in this row: kept across changes of the groups, the nodes
  // and the current group, so that its buttons keep the keyboard focus.
  void setGroup(const NodeGroup& group, bool current, const std::vector<Node>& nodes);
  const NodeGroup& group() const { return m_group; }
  void setActions(std::function<void()> use, std::function<void()> edit, std::function<void()> remove);

  QLabel* nameLabel() const { return m_name; }
  QLabel* countLabel() const { return m_count; }
  QLabel* noCountries() const { return m_noCountries; }
  CountryFlagStrip* flags() const { return m_flags; }
  QToolButton* useButton() const { return m_use; }
  QToolButton* editButton() const { return m_edit; }
  QToolButton* deleteButton() const { return m_delete; }
  bool isCurrent() const { return m_current; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  NodeGroup m_group;
  bool m_current = false;
  std::optional<bool> m_shownCurrent;
  std::function<void()> m_onUse;
  std::function<void()> m_onEdit;
  std::function<void()> m_onRemove;
  QLabel* m_name;
  QLabel* m_count;
  QLabel* m_strategy;
  CountryFlagStrip* m_flags;
  QLabel* m_noCountries;
  QToolButton* m_use;
  QToolButton* m_edit;
  QToolButton* m_delete;
};

}  // namespace zelk
