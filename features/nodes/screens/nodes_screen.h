#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/mihomo_state.h"
#include "features/nodes/models/subscription_connection_progress.h"
#include "features/nodes/screens/add_node_menu.h"
#include "features/nodes/state/free_subscription_wiring.h"
#include "features/nodes/state/node_search_index.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/subscriptions_notifier.h"
#include "features/nodes/views/nodes_table.h"

namespace zelk {

class DesktopToolbar;
class ToolbarButton;
class NodesFilterRow;
class NodeTestProgressBar;
class NodesFooterRow;
class NodesErrorState;
class SubscriptionsView;
class SubscriptionConnectButton;

// What the nodes page watches and drives.
struct NodesScreenInputs {
  NodesNotifier& nodes;
  SubscriptionsNotifier& subscriptions;
  SidebarFreeImportWorkflow& freeImport;
  SidebarFreeImportRequestState& freeImportRequest;
  SubscriptionTestNavigation& testNavigation;
  State<SubscriptionConnectionProgress>& connectionProgress;
  State<MihomoState>* coreState = nullptr;  // none: counts as disconnected
  // The connection controller.
  std::function<SharedResult<>(const Node& node)> selectNode;
  std::function<SharedResult<>()> connect;
  std::function<SharedResult<>(const NodeSubscription& subscription)> connectSubscription;
  // The router, the dialogs and the add-node menu's world.
  std::function<void(const QString& location)> navigate;
  std::function<void(QWidget* context)> showImportDialog;
  std::function<void(QWidget* context, const Node& node)> showEditDialog;
  AddNodeMenuEnvironment addNode;
  // The connection log and the application's hook for failures nobody handles.
  std::function<void(LogLevel level, const QString& category, const QString& message)> log;
  std::function<void(std::exception_ptr error)> unhandled;
  Clock& clock;
  // The location's "tab" parameter.
  QString initialTab;
  // Requests to show one subscription; none: no such requests.
  SubscriptionShowRequest* showRequest = nullptr;
};

// The "/nodes" page: own nodes and subscriptions in two tabs, every node and
// subscription action, and the requests other views leave for it.
class NodesScreen final : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kTestPoll{200};

  explicit NodesScreen(NodesScreenInputs inputs, QWidget* parent = nullptr);
  ~NodesScreen() override;

  enum class Tab { mine, subscriptions };
  Tab currentTab() const;
  void selectTab(Tab tab);

  // Parts, for the owner and tests.
  DesktopToolbar* toolbar() const { return m_toolbar; }
  QLabel* counts() const { return m_counts; }
  ToolbarButton* testAllButton() const { return m_testAll; }
  QWidget* banner() const { return m_banner; }
  QLabel* bannerText() const { return m_bannerText; }
  NodeTestProgressBar* progressBar() const { return m_progressBar; }
  NodesFilterRow* filterRow() const { return m_filterRow; }
  NodesTable* ownTable() const { return m_ownTable; }
  NodesFooterRow* footer() const { return m_footer; }
  NodesErrorState* errorState() const { return m_error; }
  SubscriptionsView* subscriptionsView() const { return m_subscriptionsView; }
  QPushButton* tabButton(Tab tab) const { return tab == Tab::mine ? m_mineTab : m_subscriptionsTab; }
  QWidget* body() const { return m_body->currentWidget(); }
  int tabGeneration() const { return m_tabGeneration; }
  const std::set<std::int64_t>& testingSubscriptionIds() const { return m_testingSubscriptions; }
  const std::set<std::int64_t>& testingNodeIds() const { return m_testingNodes; }
  const std::map<std::int64_t, bool>& expandedSubscriptions() const { return m_expanded; }
  const std::vector<NodeSubscription>& orderedSubscriptions() const { return *orderedList(); }
  bool busy() const;

  // The page's operations, as the tables, sections and header call them.
  void onTestAll();
  void onUseNode(const Node& node);
  void onTestNode(const Node& node);
  void onTestSelectedNodes(const std::vector<Node>& nodes, NodeTestMode mode);
  void onDeleteNodes(const std::vector<Node>& nodes);
  void onReorder(const std::vector<std::int64_t>& ids);
  void toggleSubscription(std::int64_t id);
  void connectSubscription(const NodeSubscription& subscription);
  void refreshSubscription(const NodeSubscription& subscription);
  SharedResult<> testSubscription(const NodeSubscription& subscription);
  void deleteSubscription(const NodeSubscription& subscription);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> testAllRun(QPointer<NodesScreen> self, SharedResult<> run);
  static QCoro::Task<> useNodeRun(QPointer<NodesScreen> self, NodesScreenInputs in, Node node,
                                  bool connectAfter);
  static QCoro::Task<> testNodeRun(QPointer<NodesScreen> self, Node node);
  static QCoro::Task<> testSelectedRun(QPointer<NodesScreen> self, std::vector<std::int64_t> ids,
                                       NodeTestMode mode);
  static QCoro::Task<> deleteNodesRun(QPointer<NodesScreen> self, std::vector<Node> nodes);
  static QCoro::Task<> reorderRun(QPointer<NodesScreen> self, SharedResult<> run);
  static QCoro::Task<> refreshSubscriptionRun(QPointer<NodesScreen> self, std::int64_t id,
                                              SharedResult<> run);
  static QCoro::Task<> testSubscriptionRun(QPointer<NodesScreen> self, std::int64_t id, SharedResult<> run);
  static QCoro::Task<> testRequestedRun(QPointer<NodesScreen> self, std::int64_t id);

  void consumeShowRequest(std::optional<std::int64_t> id);
  void consumeSidebarImport(std::optional<SidebarFreeImportRequest> request);
  void consumeSubscriptionTest(std::optional<std::int64_t> id);
  void onNodesChanged();
  void refresh();
  void refreshHeader();
  void refreshBanner();
  void refreshProgress();
  void refreshBody();
  void retranslate();
  void notify(const QString& text, bool replace);
  QString text(const char* english, const char* chinese) const;
  QString failure(const char* english, const char* chinese, std::exception_ptr error) const;
  MihomoStatus coreStatus() const;
  NodesTableActions tableActions();

  NodesScreenInputs m_in;
  std::map<std::int64_t, bool> m_expanded;
  std::set<std::int64_t> m_refreshing;
  std::set<std::int64_t> m_testingSubscriptions;
  std::set<std::int64_t> m_testingNodes;
  std::set<std::int64_t> m_highlighted;
  bool m_showSubscriptionsTab = false;
  int m_tabGeneration = 0;
  int m_shownTabGeneration = -1;
  std::optional<std::int64_t> m_requestedSubscriptionId;
  NodeList m_ownNodes;
  // Derived from the holders' values and kept while those hold, so that a
  // keystroke or a toggle neither copies the node list nor looks at every
  // node again: the indexed list (again when the list changes), which nodes
  // pass the filter (again when the list or the filter changes) and which
  // belong to a subscription (again when the list or those ids change).
  bool m_listStale = true;
  std::shared_ptr<const NodeSearchIndex> m_index;
  std::shared_ptr<const std::vector<char>> m_passing;
  std::optional<NodesFilter> m_passingFilter;
  std::vector<char> m_inSubscription;
  // The subscriptions in the tab's order, copied again only when the list or
  // the order changes: each carries all its node ids.
  std::shared_ptr<const std::vector<NodeSubscription>> orderedList() const;
  mutable std::shared_ptr<const std::vector<NodeSubscription>> m_ordered;
  mutable bool m_orderedStale = true;
  std::set<std::int64_t> m_inSubscriptionIds;
  bool m_inSubscriptionStale = true;
  std::vector<int> m_ownPositions;

  DesktopToolbar* m_toolbar;
  QLabel* m_counts;
  ToolbarButton* m_testAll;
  ToolbarButton* m_import;
  QWidget* m_banner;
  QLabel* m_bannerText;
  QPointer<SubscriptionConnectButton> m_bannerConnect;
  QToolButton* m_bannerClose;
  NodeTestProgressBar* m_progressBar;
  QStackedWidget* m_body;
  QWidget* m_loading;
  NodesErrorState* m_error;
  QWidget* m_tabSet;
  NodesFilterRow* m_filterRow;
  QPushButton* m_mineTab;
  QPushButton* m_subscriptionsTab;
  QStackedWidget* m_tabs;
  NodesTable* m_ownTable;
  NodesFooterRow* m_footer;
  SubscriptionsView* m_subscriptionsView;
};

}  // namespace zelk
