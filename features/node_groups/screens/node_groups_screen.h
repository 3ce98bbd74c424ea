/*
 * Declares the node groups page and the collaborators it is given, so that selecting a group,
 * navigating and opening the dialog are calls passed in from outside.
 */
#pragma once

#include <functional>
#include <optional>

#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/state/node_groups_notifier.h"
#include "features/nodes/state/nodes_notifier.h"

class QVBoxLayout;

namespace zelk {

class DesktopToolbar;
class NodeGroupCard;

// The notifiers are held by reference and must outlive the page and any run it started; copying
// the struct copies the functions but still refers to the same notifiers.
struct NodeGroupsScreenInputs {
  NodeGroupsNotifier& groups;
  NodesNotifier& nodes;
  // DesktopConnectionController.selectNodeGroup.
  std::function<SharedResult<>(const NodeGroup& group)> selectGroup;
  std::function<void(const QString& location)> navigate;
  // showNodeGroupDialog: none for a new group.
  std::function<void(QWidget* context, const std::optional<NodeGroup>& edit)> showGroupDialog;
};

// The "/node-groups" page: the saved groups as a table, one card per group.
class NodeGroupsScreen final : public QWidget {
  Q_OBJECT
 public:
  explicit NodeGroupsScreen(NodeGroupsScreenInputs inputs, QWidget* parent = nullptr);

  QLabel* counts() const { return m_counts; }
  // The view now on top of the stack, which tells the state shown.
  QWidget* body() const { return m_body->currentWidget(); }
  QScrollArea* listArea() const { return m_list; }
  NodeGroupCard* card(std::int64_t id) const;

  void useGroup(const NodeGroup& group);
  void confirmDelete(const NodeGroup& group);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // Both runs are static and take the page as a QPointer, because it may be destroyed while they
  // wait.
  static QCoro::Task<> useRun(QPointer<NodeGroupsScreen> self, NodeGroupsScreenInputs in, NodeGroup group);
  static QCoro::Task<> deleteRun(QPointer<NodeGroupsScreen> self, NodeGroupsNotifier* groups,
                                 NodeGroup group);
  void refresh();
  void retranslate();
  QString text(const char* english, const char* chinese) const;

  NodeGroupsScreenInputs m_in;
  DesktopToolbar* m_toolbar;
  QLabel* m_counts;
  // Writing `class` here also declares ToolbarButton in this namespace, which is enough for a
  // pointer.
  class ToolbarButton* m_refresh;
  class ToolbarButton* m_new;
  QStackedWidget* m_body;
  QWidget* m_loading;
  QWidget* m_error;
  QLabel* m_errorText;
  QWidget* m_empty;
  QScrollArea* m_list;
  QWidget* m_rows;
  // Holds cards only; refresh() relies on that.
  QVBoxLayout* m_rowLayout;
  std::vector<NodeGroupCard*> m_cards;  // in the order shown
  std::vector<QLabel*> m_headerLabels;
};

}  // namespace zelk
