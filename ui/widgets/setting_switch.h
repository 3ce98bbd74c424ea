#pragma once

#include <functional>

#include <QWidget>

#include "core/base/shared_result.h"

namespace zelk {

class CompactSwitch;

// A switch whose change is saved asynchronously (an optimistic save): a
// toggle shows the new position at once and disables the switch while the
// change action runs; when the action fails the switch returns to its old
// position and the failure's text goes to the notice host. Without a change
// action the switch is shown disabled. It knows nothing of the page it is on.
class SettingSwitch final : public QWidget {
  Q_OBJECT
 public:
  using ChangeAction = std::function<SharedResult<>(bool value)>;
  // Shows a transient notice; none means the page has no notice host.
  using NoticeHost = std::function<void(const QString& text)>;

  explicit SettingSwitch(bool value, ChangeAction onChanged = {}, NoticeHost notice = {},
                         QWidget* parent = nullptr);

  // The caller rebuilds the switch with its current value and action. While
  // a save runs the caller's value is ignored; otherwise the switch follows it.
  void rebuild(bool value, ChangeAction onChanged);
  void rebuild(bool value) { rebuild(value, m_onChanged); }

  // A user's toggle to `value`; ignored without an action or while saving.
  void change(bool value);

  bool shownValue() const { return m_shown; }
  bool isSaving() const { return m_saving; }
  bool isInteractive() const { return m_onChanged && !m_saving; }

 signals:
  // After every change of the shown value or of the saving flag.
  void stateChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();

  CompactSwitch* m_switch;
  ChangeAction m_onChanged;
  NoticeHost m_notice;
  bool m_shown;
  bool m_saving = false;
};

}  // namespace zelk
