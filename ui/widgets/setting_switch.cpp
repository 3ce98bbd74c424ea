#include "ui/widgets/setting_switch.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>

#include "ui/widgets/compact_switch.h"
#include "core/base/error_text.h"

namespace zelk {

namespace {

// To assistive tools the switch is a check box: checked when on, disabled
// while it has no action or saves; its one action toggles it.
class SettingSwitchAccessible final : public QAccessibleWidget {
 public:
  explicit SettingSwitchAccessible(SettingSwitch* view) : QAccessibleWidget(view, QAccessible::CheckBox) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const auto* view = static_cast<const SettingSwitch*>(widget());
    state.checkable = true;
    state.checked = view->shownValue();
    state.disabled = !view->isInteractive();
    return state;
  }

  QStringList actionNames() const override { return {toggleAction()}; }
  void doAction(const QString& name) override {
    auto* view = static_cast<SettingSwitch*>(widget());
    if (name == toggleAction() || name == pressAction()) view->change(!view->shownValue());
  }
};

QAccessibleInterface* settingSwitchAccessibleFactory(const QString&, QObject* object) {
  if (auto* view = qobject_cast<SettingSwitch*>(object)) return new SettingSwitchAccessible(view);
  return nullptr;
}

}  // namespace

SettingSwitch::SettingSwitch(bool value, ChangeAction onChanged, NoticeHost notice, QWidget* parent)
    : QWidget(parent), m_onChanged(std::move(onChanged)), m_notice(std::move(notice)), m_shown(value) {
  static const bool accessible = (QAccessible::installFactory(&settingSwitchAccessibleFactory), true);
  Q_UNUSED(accessible);
  setObjectName(QStringLiteral("setting-switch"));
  setFocusPolicy(Qt::TabFocus);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_switch = new CompactSwitch(m_shown, {}, this);
  m_switch->setFocusProxy(this);
  layout->addWidget(m_switch);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  refresh();
}

void SettingSwitch::rebuild(bool value, ChangeAction onChanged) {
  m_onChanged = std::move(onChanged);
  if (!m_saving && value != m_shown) m_shown = value;
  refresh();
}

void SettingSwitch::change(bool value) {
  if (!m_onChanged || m_saving) return;
  if (value == m_shown) return;
  const bool previous = m_shown;
  m_shown = value;
  m_saving = true;
  refresh();
  // A copy: the caller may rebuild the switch with another action meanwhile.
  const ChangeAction action = m_onChanged;
  SharedResult<> saved;
  try {
    saved = action(value);
  } catch (...) {
    saved = SharedResult<>::failed(std::current_exception());
  }
  const QPointer<SettingSwitch> self(this);
  saved.onDone([self, saved, previous] {
    // Gone from the screen: the save itself goes on, its outcome shows nowhere.
    if (!self) return;
    if (saved.isFailed()) {
      self->m_shown = previous;
      if (self->m_notice) self->m_notice(errorText(saved.error()));
    }
    if (!self) return;
    self->m_saving = false;
    self->refresh();
  });
}

void SettingSwitch::refresh() {
  m_switch->setValue(m_shown);
  if (isInteractive()) {
    m_switch->setOnChanged([this](bool value) { change(value); });
  } else {
    m_switch->setOnChanged({});
  }
  emit stateChanged();
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    changed.checked = true;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void SettingSwitch::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    change(!m_shown);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace zelk
