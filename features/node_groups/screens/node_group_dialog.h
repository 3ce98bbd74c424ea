#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/state/free_subscription_wiring.h"
#include "features/nodes/state/node_groups_notifier.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/subscriptions_notifier.h"
#include "ui/widgets/desktop_dropdown.h"

class QVBoxLayout;

namespace zelk {

struct NodeGroupDialogInputs {
  NodeGroupsNotifier& groups;
  NodesNotifier& nodes;
  SubscriptionsNotifier& subscriptions;
  SubscriptionTestNavigation& testNavigation;
  std::function<void(const QString& location)> navigate;
};

// A whole number after trimming: an optional sign and decimal digits within
// 32 bits; otherwise `fallback`.
std::int64_t nodeGroupWholeNumber(const QString& text, std::int64_t fallback);

// The scrolling member list: one header per section (a tri-state tick box and
// the chosen count), its members, or for a subscription without members a
// button that leads to its test. Rows are kept across updates and changed in
// place; a long list makes widgets only of the member rows in and near the
// view, so that opening it and ticking in it cost the same at 3,000 nodes as
// at thirty.
class NodeGroupMemberList : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(std::int64_t id)> toggleNode;
    std::function<void(const NodeGroupMemberSection& section)> toggleSection;
    std::function<void(std::int64_t subscriptionId)> testSubscription;
  };
  // Up to this many members every row is a widget (and so in the
  // accessibility tree); above it only those in and near the view.
  static constexpr int kAllRowsUpTo = 150;

  explicit NodeGroupMemberList(Actions actions, QWidget* parent = nullptr);
  ~NodeGroupMemberList() override;
  void update(std::vector<NodeGroupMemberSection> sections, std::vector<std::int64_t> chosen, bool enabled);
  // The same sections object as the last update changes only the states.
  void update(std::shared_ptr<const std::vector<NodeGroupMemberSection>> sections,
              std::vector<std::int64_t> chosen, bool enabled);
  QScrollArea* scrollArea() const { return m_scroll; }
  // The member rows that are widgets now.
  int liveMemberRows() const { return int(m_liveMembers.size()); }
  // The member row of `id` as a widget, made now when it is out of view.
  QWidget* memberRow(std::int64_t id);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct SectionRow;
  struct MemberRow;
  struct Slot {
    int section;
    int member;  // -1 the header, -2 the empty-subscription button
    int top;
    int height;
  };
  void keepSectionRows();
  void updateSection(SectionRow& row, std::size_t index, int chosenCount);
  MemberRow* makeMember(const Node& node);
  MemberRow* takeMember(const Node& node);
  void fillMember(MemberRow& row, const Node& node);
  void dropMember(std::int64_t id);
  int memberHeight(int width);
  void placeRows();
  void materialize(bool forceOrder);

  Actions m_actions;
  std::shared_ptr<const std::vector<NodeGroupMemberSection>> m_sections =
      std::make_shared<const std::vector<NodeGroupMemberSection>>();
  std::unordered_set<std::int64_t> m_picked;
  bool m_enabled = true;
  QLabel* m_hint;
  QScrollArea* m_scroll;
  QWidget* m_rows = nullptr;
  std::vector<std::unique_ptr<SectionRow>> m_sectionRows;  // by section, in display order
  std::unordered_map<std::int64_t, std::unique_ptr<MemberRow>> m_liveMembers;
  std::vector<std::unique_ptr<MemberRow>> m_spareMembers;
  std::unique_ptr<MemberRow> m_prototype;  // measures the member row height, never shown
  std::vector<Slot> m_slots;
  int m_memberHeight = 0;
  int m_memberHeightWidth = -1;
  int m_placedWidth = -1;
};

// Creates or changes a node group: name, strategy, members and health check.
class NodeGroupDialog final : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 620;

  NodeGroupDialog(NodeGroupDialogInputs inputs, std::optional<NodeGroup> edit, QWidget* parent = nullptr);

  // Selection operations, each followed by a rebuild.
  void toggleNode(std::int64_t id);
  void toggleSection(const NodeGroupMemberSection& section);
  void selectAll();
  void testSubscription(std::int64_t subscriptionId);
  void submit();

  std::vector<NodeGroupMemberSection> sections() const;
  std::vector<std::int64_t> available() const;
  std::vector<std::int64_t> chosen() const;
  std::optional<QString> shownError() const { return m_error; }
  bool saving() const { return m_saving; }
  void setStrategy(NodeGroupStrategy strategy);
  void setAdvancedOpen(bool open);
  NodeGroupMemberList* memberList() const { return m_members; }

 private:
  static QCoro::Task<> saveRun(QPointer<NodeGroupDialog> self, NodeGroupsNotifier* groups, NodeGroup group,
                               bool create);
  bool nodesReady() const;
  std::vector<std::int64_t> chosenAmong(const std::vector<std::int64_t>& offered) const;
  // The sections, worked out again only when the nodes, the subscriptions or
  // the member order change: a tick changes none of them.
  std::shared_ptr<const std::vector<NodeGroupMemberSection>> shownSections() const;
  void rebuild();
  void close();
  QString text(const char* english, const char* chinese) const;

  NodeGroupDialogInputs m_in;
  std::optional<NodeGroup> m_edit;
  NodeGroupStrategy m_strategy = NodeGroupStrategy::leastPing;
  std::vector<std::int64_t> m_selected;
  NodeGroupMemberSort m_sort = NodeGroupMemberSort::proxy;
  mutable std::shared_ptr<const std::vector<NodeGroupMemberSection>> m_shownSections;
  bool m_advanced = false;
  bool m_saving = false;
  std::optional<QString> m_error;

  QLineEdit* m_name;
  QLineEdit* m_url;
  QLineEdit* m_interval;
  QLineEdit* m_tolerance;
  QWidget* m_toleranceBox;
  DesktopDropdown<NodeGroupStrategy>* m_strategyField;
  QLabel* m_description;
  QLabel* m_counter;
  DesktopDropdown<NodeGroupMemberSort>* m_sortField;
  QPushButton* m_selectAll;
  QLabel* m_memberState;
  NodeGroupMemberList* m_members;
  QPushButton* m_advancedToggle;
  QWidget* m_advancedRow;
  QLabel* m_errorLabel;
  QPushButton* m_cancel;
  QPushButton* m_submit;
};

// Opens the dialog over the window of `context`; completes when it closes.
SharedResult<> showNodeGroupDialog(const QWidget* context, NodeGroupDialogInputs inputs,
                                   std::optional<NodeGroup> edit = std::nullopt);

}  // namespace zelk
