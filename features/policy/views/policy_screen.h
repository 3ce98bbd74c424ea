#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "core/base/service_container.h"
#include "features/policy/services/policy_config/policy_config_codec.h"
#include "features/policy/views/policy_list_panel.h"
#include "ui/widgets/overflow_tooltip_text.h"

namespace zelk {

class DesktopToolbar;
class RuleEditor;
class ToolbarButton;

// What the policy page watches and drives.
struct PolicyScreenInputs {
  PolicyProviders& providers;
  PolicyDraftNotifier& drafts;
  PolicyEditorActions& actions;
  PolicyConnection connection;
  PolicyFileDialogs dialogs;
};

// The page at "/policy": the header with the draft's state and the page's
// actions, the policy list at the left and the rule editor beside it.
class PolicyScreen final : public QWidget {
  Q_OBJECT
 public:
  explicit PolicyScreen(PolicyScreenInputs inputs, QWidget* parent = nullptr);

  // "Save policy"; completes when the save and its notice have ended.
  SharedResult<> save();
  SharedResult<> importConfiguration();
  SharedResult<> exportConfiguration();

  PolicyListPanel* listPanel() const { return m_panel; }
  RuleEditor* editor() const { return m_editor; }
  OverflowTooltipText* statusText() const { return m_status; }
  ToolbarButton* saveButton() const { return m_save; }
  ToolbarButton* undoButton() const { return m_undo; }
  ToolbarButton* exportButton() const { return m_export; }
  ToolbarButton* importButton() const { return m_import; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> saveRun(QPointer<PolicyScreen> self);
  void refresh();
  QString text(const char* english, const char* chinese) const;

  PolicyScreenInputs m_in;
  DesktopToolbar* m_toolbar;
  OverflowTooltipText* m_status;
  ToolbarButton* m_import;
  ToolbarButton* m_undo;
  ToolbarButton* m_export;
  ToolbarButton* m_save;
  PolicyListPanel* m_panel;
  RuleEditor* m_editor;
};

}  // namespace zelk
