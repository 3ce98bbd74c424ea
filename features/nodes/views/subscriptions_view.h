#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>

#include "core/base/state.h"
#include "features/nodes/models/subscription_connection_progress.h"
#include "features/nodes/models/node_group.h"
#include "features/nodes/state/node_search_index.h"
#include "features/nodes/views/nodes_table.h"

class QVBoxLayout;

namespace zelk {

class SubscriptionConnectButton;
class OverflowTooltipText;
class BusySpinner;

// What the nodes page hands to its Subscriptions tab.
struct SubscriptionsViewInputs {
  // In the page's order. Shared, and the same object while the list holds:
  // each subscription carries all its node ids, and copying them all on every
  // keystroke churned megabytes of heap per update.
  std::shared_ptr<const std::vector<NodeSubscription>> subscriptions =
      std::make_shared<const std::vector<NodeSubscription>>();
  // All nodes, indexed once per list; per position whether the node passes
  // the page's filter (none: all pass). The page hands the same objects while
  // they hold, so unchanged sections cost nothing.
  std::shared_ptr<const NodeSearchIndex> nodes =
      std::make_shared<const NodeSearchIndex>(std::make_shared<const std::vector<Node>>());
  std::shared_ptr<const std::vector<char>> passing;
  std::map<std::int64_t, bool> expanded;
  std::set<std::int64_t> refreshing;
  std::set<std::int64_t> testing;
  std::set<std::int64_t> testingNodeIds;
  bool busy = false;
  // What the tables show of the running state.
  std::optional<std::int64_t> currentNodeId;
  bool coreConnected = false;
  bool testRunning = false;
};

struct SubscriptionsViewActions {
  std::function<void(std::int64_t id)> toggle;
  NodesTableActions nodeActions;  // without edit and reorder
  std::function<void(const NodeSubscription&)> connect;
  std::function<void(const NodeSubscription&)> refresh;
  std::function<void(const NodeSubscription&)> test;
  std::function<void(const NodeSubscription&)> remove;
};

// "2026-03-07 09:05" in local time, or "Never updated".
QString subscriptionUpdatedText(const QObject* context, const std::optional<WallTime>& updatedAt);
// The height each expanded table gets from the tab's height H (72 when
// unbounded), S subscriptions and E expanded ones.
int subscriptionTableHeight(std::optional<int> available, int subscriptions, int expanded);

// One subscription: a header that toggles, and its table while expanded.
class SubscriptionSection : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kHeaderHeight = 68;

  struct Inputs {
    // Points into the tab's list (which it keeps alive), so handing a section
    // its inputs copies no node ids.
    std::shared_ptr<const NodeSubscription> subscription = std::make_shared<const NodeSubscription>();
    NodeList shownNodes;
    int nodeCount = 0;
    bool expanded = false;
    int tableHeight = 72;
    bool refreshing = false;
    bool testing = false;
    bool busy = false;
    std::set<std::int64_t> testingNodeIds;
    std::optional<std::int64_t> currentNodeId;
    bool coreConnected = false;
    bool testRunning = false;
  };

  SubscriptionSection(const SubscriptionsViewActions& actions,
                      State<SubscriptionConnectionProgress>& progress, QWidget* parent = nullptr);
  void apply(Inputs inputs);
  const Inputs& inputs() const { return m_in; }
  bool connectingThis() const;

  NodesTable* table() const { return m_table; }
  QToolButton* refreshButton() const { return m_refresh; }
  QToolButton* testButton() const { return m_test; }
  QToolButton* deleteButton() const { return m_delete; }
  SubscriptionConnectButton* connectButton() const { return m_connect; }
  QWidget* header() const { return m_header; }
  QString subtitle() const { return m_subtitle->text(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refreshHeader();
  void retranslate();
  void run(const std::function<void(const NodeSubscription&)>& action) const;

  const SubscriptionsViewActions& m_actions;
  State<SubscriptionConnectionProgress>& m_progress;
  Inputs m_in;
  QWidget* m_header;
  QLabel* m_arrow;
  OverflowTooltipText* m_title;
  QLabel* m_subtitle;
  SubscriptionConnectButton* m_connect = nullptr;
  std::optional<bool> m_connectAllowed;
  QToolButton* m_refresh;
  BusySpinner* m_refreshSpinner;
  QToolButton* m_test;
  BusySpinner* m_testSpinner;
  QToolButton* m_delete;
  QFrame* m_divider;
  QHBoxLayout* m_connectSlot = nullptr;
  NodesTable* m_table = nullptr;
};

// The Subscriptions tab: one section per subscription in a scrolling column,
// or "No subscriptions". Sections keep their identity (and their tables'
// sorting and selection) across updates.
class SubscriptionsView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSectionGap = 12;

  SubscriptionsView(SubscriptionsViewActions actions, State<SubscriptionConnectionProgress>& progress,
                    QWidget* parent = nullptr);
  void update(SubscriptionsViewInputs inputs);
  SubscriptionSection* section(std::int64_t id) const;
  QScrollArea* scrollArea() const { return m_scroll; }
  int tableHeight() const { return m_tableHeight; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();

  SubscriptionsViewActions m_actions;
  State<SubscriptionConnectionProgress>& m_progress;
  SubscriptionsViewInputs m_in;
  QWidget* m_empty;
  QScrollArea* m_scroll;
  QWidget* m_column;
  QVBoxLayout* m_list;
  // What a section shows of the node list, kept between updates: the
  // positions of its nodes (again only when the list or its ids change) and
  // its shown list (again only when those or the filter change, and then
  // kept by identity when equal, so its table keeps its order).
  struct SectionNodes {
    std::shared_ptr<const NodeSearchIndex> index;
    std::shared_ptr<const NodeSubscription> from;
    std::vector<int> positions;
    std::shared_ptr<const NodeSearchIndex> shownFrom;
    std::shared_ptr<const std::vector<char>> shownPassing;
    std::vector<int> shownPositions;
    NodeList shown;
  };
  NodeList shownNodes(SectionNodes& entry, const std::shared_ptr<const NodeSubscription>& subscription,
                      bool expanded) const;

  std::map<std::int64_t, QPointer<SubscriptionSection>> m_sections;
  std::map<std::int64_t, SectionNodes> m_sectionNodes;
  int m_tableHeight = 72;
};

}  // namespace zelk
