#pragma once

#include <functional>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/base/shared_result.h"
#include "features/policy/state/policy_draft.h"

namespace zelk {

// What the policy screens ask of the connection: activating a policy and
// rebuilding a running connection's configuration.
struct PolicyConnection {
  std::function<SharedResult<>(const Policy& policy)> selectPolicy;
  std::function<SharedResult<>()> reconfigureIfConnected;
};

// A view goes on after a wait only while it still exists and is shown.
bool policyViewStillShown(const QWidget* view);

class PolicyTile;

// The left-hand panel of the policy page: built-in and custom policies, with
// select, activate, delete, restore and new. It keeps no state of its own.
class PolicyListPanel : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kWidth = 192;

  PolicyListPanel(PolicyProviders& providers, PolicyDraftNotifier& drafts, PolicyEditorActions& actions,
                  PolicyConnection connection, QWidget* parent = nullptr);

  // The operations; each completes when it has ended (never fails).
  SharedResult<> select(std::int64_t id);
  SharedResult<> activate(const Policy& policy);
  SharedResult<> confirmDelete(const Policy& policy);
  SharedResult<> confirmRestoreBuiltins();
  SharedResult<> createNew();

  QList<PolicyTile*> tiles() const;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // The answer of a question; false when it failed.
  static QCoro::Task<bool> answerOf(SharedResult<bool> question);
  // The leave guard's answer, and only while the panel is still shown.
  static QCoro::Task<bool> mayLeave(QPointer<PolicyListPanel> self);
  static QCoro::Task<> selectRun(QPointer<PolicyListPanel> self, std::int64_t id);
  static QCoro::Task<> activateRun(QPointer<PolicyListPanel> self, Policy policy);
  static QCoro::Task<> deleteRun(QPointer<PolicyListPanel> self, Policy policy);
  static QCoro::Task<> restoreRun(QPointer<PolicyListPanel> self);
  static QCoro::Task<> newRun(QPointer<PolicyListPanel> self);
  void rebuild();
  QString text(const char* english, const char* chinese) const;
  void notify(const QString& text);

  PolicyProviders& m_providers;
  PolicyDraftNotifier& m_drafts;
  PolicyEditorActions& m_actions;
  PolicyConnection m_connection;
  QVBoxLayout* m_column;
  QWidget* m_content;
  QWidget* m_scroll;
  bool m_rebuildQueued = false;
};

// One policy of the list: emoji, name, the activate button and, for custom
// policies that may go, the trash control.
class PolicyTile : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> activate;  // none: button disabled
    std::function<void()> tap;
    std::function<void()> remove;  // none: no trash control
  };
  PolicyTile(const Policy& policy, bool selected, bool active, bool activating, Actions actions,
             QWidget* parent = nullptr);
  std::int64_t policyId() const { return m_id; }
  bool isSelected() const { return m_selected; }
  QPushButton* activateButton() const { return m_activate; }
  QToolButton* deleteButton() const { return m_delete; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t m_id;
  bool m_selected;
  Actions m_actions;
  QPushButton* m_activate = nullptr;
  QToolButton* m_delete = nullptr;
};

}  // namespace zelk
