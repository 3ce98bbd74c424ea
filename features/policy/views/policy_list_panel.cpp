#include "features/policy/views/policy_list_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionButton>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/user_error_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // A tile may be inside its own click handler: it goes after the handler.
      widget->hide();
      widget->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    delete item;
  }
}

// An outlined button of the fixed-width panel: a label longer than the panel
// leaves (German, Russian) is cut with an ellipsis and stays whole in the
// tooltip and, through the accessible name set by its owner, for readers.
class PanelButton final : public QPushButton {
 public:
  PanelButton(const QString& text, QWidget* parent) : QPushButton(parent), m_text(text) {
    setText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return chromeFor(fontMetrics().horizontalAdvance(m_text)); }
  QSize minimumSizeHint() const override {
    return chromeFor(fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPushButton::resizeEvent(event);
    const int room = width() - (chromeFor(0).width());
    const bool cut = fontMetrics().horizontalAdvance(m_text) > room;
    setText(cut ? fontMetrics().elidedText(m_text, Qt::ElideRight, room) : m_text);
    if (cut)
      setPlainToolTip(this, m_text);
    else
      setToolTip(QString());
  }

 private:
  // The button's size around a label `textWidth` wide: padding, border, frame.
  QSize chromeFor(int textWidth) const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(textWidth, fontMetrics().height()),
                                     this);
  }

  QString m_text;
};

QString policyTileLine(const QString& text) {
  QString line = text;
  return line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
}

}  // namespace

bool policyViewStillShown(const QWidget* view) { return view != nullptr && view->isVisible(); }

PolicyTile::PolicyTile(const Policy& policy, bool selected, bool active, bool activating, Actions actions,
                       QWidget* parent)
    : QFrame(parent), m_id(policy.id.value_or(0)), m_selected(selected), m_actions(std::move(actions)) {
  setObjectName(QStringLiteral("policy-tile-%1").arg(m_id));
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(40);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 6, 4);
  row->setSpacing(6);
  auto* emoji = new QLabel(policy.emoji, this);
  emoji->setTextFormat(Qt::PlainText);
  emoji->setFixedWidth(20);
  row->addWidget(emoji);
  const QString line = policyTileLine(policy.name).left(500);
  auto* name = new OverflowTooltipText(line, this);
  name->setObjectName(QStringLiteral("policy-tile-name"));
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  name->setColor(selected ? QColor(0xE6, 0xEA, 0xF2) : QColor(0xAA, 0xB3, 0xC5));
  if (selected) {
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
  }
  name->setAccessibleName(line.left(200));
  row->addWidget(name, 1);
  const auto tr = [this](const char* en, const char* zh) {
    return DesktopI18nContext::tr(this, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  m_activate = new QPushButton(this);
  m_activate->setObjectName(QStringLiteral("activate-policy-%1").arg(m_id));
  m_activate->setCursor(Qt::PointingHandCursor);
  m_activate->setFlat(true);
  if (activating) {
    m_activate->setText(AppTheme::icon(0xE863));
    m_activate->setFont(AppTheme::iconFont(12));
    m_activate->setAccessibleName(tr("Activating", "正在激活"));
  } else {
    const QString key = active ? QStringLiteral("policy.active") : QStringLiteral("policy.activate");
    m_activate->setText(DesktopI18nContext::trKey(this, key));
    m_activate->setAccessibleName(m_activate->text());
  }
  m_activate->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 4px;"
                                           " font-size: 11px; background: transparent; }"
                                           "QPushButton:disabled { color: #5A6478; }")
                                .arg(active ? QStringLiteral("#22C55E") : QStringLiteral("#3B82F6")));
  m_activate->setEnabled(static_cast<bool>(m_actions.activate));
  connect(m_activate, &QPushButton::clicked, this, [this] {
    const auto activate = m_actions.activate;
    if (activate) activate();
  });
  row->addWidget(m_activate);
  if (m_actions.remove) {
    m_delete = new QToolButton(this);
    m_delete->setObjectName(QStringLiteral("delete-policy-%1").arg(m_id));
    m_delete->setText(AppTheme::icon(0xE872));
    m_delete->setFont(AppTheme::iconFont(16));
    m_delete->setAutoRaise(true);
    m_delete->setCursor(Qt::PointingHandCursor);
    m_delete->setStyleSheet(
        QStringLiteral("QToolButton { color: #8A94A8; border: none; }"
                       "QToolButton:hover { color: #EF4444; }"));
    m_delete->setToolTip(tr("Delete", "删除"));
    m_delete->setAccessibleName(m_delete->toolTip());
    connect(m_delete, &QToolButton::clicked, this, [this] {
      const auto remove = m_actions.remove;
      if (remove) remove();
    });
    row->addWidget(m_delete);
  }
  setAccessibleName(line.left(200));
}

void PolicyTile::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    const auto tap = m_actions.tap;
    if (tap) tap();
  }
  QFrame::mouseReleaseEvent(event);
}

void PolicyTile::paintEvent(QPaintEvent*) {
  if (!m_selected) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(59, 130, 246, 40));
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
}

PolicyListPanel::PolicyListPanel(PolicyProviders& providers, PolicyDraftNotifier& drafts,
                                 PolicyEditorActions& actions, PolicyConnection connection, QWidget* parent)
    : QFrame(parent),
      m_providers(providers),
      m_drafts(drafts),
      m_actions(actions),
      m_connection(std::move(connection)) {
  setObjectName(QStringLiteral("policy-list-panel"));
  setFixedWidth(kWidth);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 1, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_scroll = scroll;
  m_content = new QWidget;
  m_column = new QVBoxLayout(m_content);
  m_column->setContentsMargins(8, 12, 8, 12);
  m_column->setSpacing(4);
  scroll->setWidget(m_content);
  outer->addWidget(scroll);

  for (StateNotifier* source : {static_cast<StateNotifier*>(&m_providers.list().state()),
                                static_cast<StateNotifier*>(&m_providers.selectedPolicyId()),
                                static_cast<StateNotifier*>(&m_providers.activePolicyId()),
                                static_cast<StateNotifier*>(&m_providers.activatingPolicyId()),
                                static_cast<StateNotifier*>(&m_actions.saveInProgress())}) {
    connect(source, &StateNotifier::changed, this, &PolicyListPanel::rebuild);
  }
  rebuild();
}

QString PolicyListPanel::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

void PolicyListPanel::notify(const QString& text) { NoticeHost::showNotice(this, text); }

QList<PolicyTile*> PolicyListPanel::tiles() const {
  QList<PolicyTile*> shown;
  for (PolicyTile* tile : m_content->findChildren<PolicyTile*>()) {
    if (!tile->isHidden()) shown << tile;
  }
  return shown;
}

void PolicyListPanel::rebuild() {
  clearLayout(m_column);
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  m_scroll->setAccessibleName(tr("Routing policies", "分流策略"));
  const AsyncValue<PolicyList>& value = m_providers.list().value();
  if (value.isLoading()) {
    auto* spinner = new QLabel(AppTheme::icon(0xE863), m_content);
    spinner->setObjectName(QStringLiteral("policy-list-loading"));
    spinner->setFont(AppTheme::iconFont(18));
    spinner->setAlignment(Qt::AlignCenter);
    spinner->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_column->addStretch(1);
    m_column->addWidget(spinner);
    m_column->addStretch(1);
    return;
  }
  if (value.hasError()) {
    auto* error =
        new QLabel(tr("Failed to load", "加载失败") + QStringLiteral(": ") + value.errorText(), m_content);
    error->setObjectName(QStringLiteral("policy-list-error"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->setStyleSheet(QStringLiteral("color: #EF4444;"));
    m_column->addWidget(error);
    m_column->addStretch(1);
    return;
  }
  const std::optional<std::int64_t> selected = m_providers.selectedPolicyId().value();
  const PolicyRef active = m_providers.activePolicy();
  const std::optional<std::int64_t> activeId = active ? active->id : std::nullopt;
  const std::optional<std::int64_t> activating = m_providers.activatingPolicyId().value();
  const bool saving = m_actions.saveInProgress().value();
  // The editor's selection: the selected id, else the list's first entry.
  const PolicyRef selectedPolicy = m_providers.selectedPolicy();
  const std::optional<std::int64_t> highlighted =
      selected ? selected : (selectedPolicy ? selectedPolicy->id : std::nullopt);
  QPointer<PolicyListPanel> self(this);

  const auto sectionTitle = [this](const QString& title) {
    auto* label = new QLabel(title, m_content);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("color: #5A6478; font-size: 11px; font-weight: 600; padding: 8px 4px 4px 4px;"));
    m_column->addWidget(label);
  };
  const auto addTile = [&](const PolicyRef& policy) {
    const std::optional<std::int64_t> id = policy->id;
    PolicyTile::Actions actions;
    if (!activating) {
      actions.activate = [self, policy] {
        if (self) self->activate(*policy);
      };
    }
    if (id) {
      actions.tap = [self, id] {
        if (self) self->select(*id);
      };
    }
    if (!policy->isBuiltin && id != activeId && !activating && !saving) {
      actions.remove = [self, policy] {
        if (self) self->confirmDelete(*policy);
      };
    }
    m_column->addWidget(new PolicyTile(*policy, id && id == highlighted, id && id == activeId,
                                       id && activating && id == activating, std::move(actions), m_content));
  };

  const PolicyList& list = value.value();
  sectionTitle(tr("Built-in policies", "内置策略"));
  for (const PolicyRef& policy : list) {
    if (policy->isBuiltin) addTile(policy);
  }
  auto* restore = new PanelButton(tr("Restore built-ins", "还原内置策略"), m_content);
  restore->setObjectName(QStringLiteral("restore-built-in-policies"));
  restore->setAccessibleName(tr("Restore built-ins", "还原内置策略"));
  restore->setCursor(Qt::PointingHandCursor);
  restore->setStyleSheet(
      QStringLiteral("QPushButton { color: #AAB3C5; border: 1px solid #262C3A; border-radius: 8px;"
                     " padding: 6px; background: transparent; }"
                     "QPushButton:disabled { color: #5A6478; }"));
  restore->setEnabled(!activating);
  connect(restore, &QPushButton::clicked, this, [self] {
    if (self) self->confirmRestoreBuiltins();
  });
  m_column->addWidget(restore);
  sectionTitle(tr("Custom policies", "自定义策略"));
  bool anyCustom = false;
  for (const PolicyRef& policy : list) {
    if (policy->isBuiltin) continue;
    anyCustom = true;
    addTile(policy);
  }
  if (!anyCustom) {
    auto* none = new QLabel(tr("No custom policies", "暂无自定义策略"), m_content);
    none->setObjectName(QStringLiteral("no-custom-policies"));
    none->setStyleSheet(QStringLiteral("color: #5A6478; padding: 4px;"));
    m_column->addWidget(none);
  }
  auto* create = new PanelButton(QStringLiteral("＋ ") + tr("New policy", "新建策略"), m_content);
  create->setObjectName(QStringLiteral("new-policy"));
  create->setAccessibleName(tr("New policy", "新建策略"));
  create->setCursor(Qt::PointingHandCursor);
  create->setStyleSheet(
      QStringLiteral("QPushButton { color: #3B82F6; border: 1px dashed #3B82F6; border-radius: 8px;"
                     " padding: 6px; background: transparent; }"));
  connect(create, &QPushButton::clicked, this, [self] {
    if (self) self->createNew();
  });
  m_column->addWidget(create);
  m_column->addStretch(1);
}

void PolicyListPanel::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void PolicyListPanel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.fillRect(
      layoutDirection() == Qt::RightToLeft ? QRect(0, 0, 1, height()) : QRect(width() - 1, 0, 1, height()),
      AppTheme::shared().colors.divider);
}

SharedResult<> PolicyListPanel::select(std::int64_t id) { return SharedResult<>::run(selectRun(this, id)); }
SharedResult<> PolicyListPanel::activate(const Policy& policy) {
  return SharedResult<>::run(activateRun(this, policy));
}
SharedResult<> PolicyListPanel::confirmDelete(const Policy& policy) {
  return SharedResult<>::run(deleteRun(this, policy));
}
SharedResult<> PolicyListPanel::confirmRestoreBuiltins() { return SharedResult<>::run(restoreRun(this)); }
SharedResult<> PolicyListPanel::createNew() { return SharedResult<>::run(newRun(this)); }

QCoro::Task<bool> PolicyListPanel::answerOf(SharedResult<bool> question) {
  bool answer = false;
  try {
    answer = co_await question;
  } catch (...) {
  }
  co_return answer;
}

QCoro::Task<bool> PolicyListPanel::mayLeave(QPointer<PolicyListPanel> self) {
  SharedResult<bool> asked = self->m_actions.confirmDiscard(self);
  QCoro::Task<bool> answered = answerOf(asked);
  const bool answer = co_await answered;
  co_return answer&& policyViewStillShown(self);
}

QCoro::Task<> PolicyListPanel::selectRun(QPointer<PolicyListPanel> self, std::int64_t id) {
  const DraftRef draft = self->m_drafts.value();
  if (draft && draft->draft->id == id) co_return;
  QCoro::Task<bool> guard = mayLeave(self);
  const bool mayGo = co_await guard;
  if (!policyViewStillShown(self) || !mayGo) co_return;
  self->m_providers.selectedPolicyId().set(id);
}

QCoro::Task<> PolicyListPanel::activateRun(QPointer<PolicyListPanel> self, Policy policy) {
  std::exception_ptr failure;
  try {
    SharedResult<> activation = self->m_connection.selectPolicy(policy);
    co_await activation;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && policyViewStillShown(self)) self->notify(userErrorText(failure));
}

QCoro::Task<> PolicyListPanel::deleteRun(QPointer<PolicyListPanel> self, Policy policy) {
  const auto tr = [&self](const char* en, const char* zh) { return self->text(en, zh); };
  SharedResult<bool> question =
      showConfirmation(self, {tr("Delete policy", "删除策略"),
                              tr("Delete", "确定要删除") + QStringLiteral(" 「") +
                                  policyTileLine(policy.name) + QStringLiteral("」?"),
                              tr("Delete", "删除")});
  QCoro::Task<bool> answered = answerOf(question);
  const bool confirmed = co_await answered;
  if (!policyViewStillShown(self) || !confirmed || !policy.id) co_return;
  const std::int64_t id = *policy.id;
  const DraftRef draft = self->m_drafts.value();
  const PolicyRef selectedPolicy = self->m_providers.selectedPolicy();
  const bool isSelected = (selectedPolicy && selectedPolicy->id == id) || (draft && draft->draft->id == id);
  if (isSelected) {
    QCoro::Task<bool> guard = mayLeave(self);
    const bool mayGo = co_await guard;
    if (!policyViewStillShown(self) || !mayGo) co_return;
  }
  std::exception_ptr failure;
  try {
    SharedResult<> removal = self->m_providers.remove(id);
    co_await removal;
    if (self.isNull()) co_return;
    if (self->m_providers.selectedPolicyId().value() == id) {
      const PolicyList list = self->m_providers.list().current();
      self->m_providers.selectedPolicyId().set(list.empty() ? std::nullopt : list.front()->id);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && policyViewStillShown(self))
    self->notify(self->text("Delete failed", "删除失败") + QStringLiteral(": ") + errorText(failure));
}

QCoro::Task<> PolicyListPanel::restoreRun(QPointer<PolicyListPanel> self) {
  const auto tr = [&self](const char* en, const char* zh) { return self->text(en, zh); };
  SharedResult<bool> question = showConfirmation(
      self,
      {tr("Restore built-in policies", "还原内置策略"),
       tr("All built-in policies will return to their default rules. Custom policies will stay unchanged.",
          "所有内置策略将恢复默认规则；自建策略不会改变。"),
       tr("Restore", "还原")});
  QCoro::Task<bool> answered = answerOf(question);
  const bool confirmed = co_await answered;
  if (!policyViewStillShown(self) || !confirmed) co_return;
  QCoro::Task<bool> guard = mayLeave(self);
  const bool mayGo = co_await guard;
  if (!policyViewStillShown(self) || !mayGo) co_return;
  std::exception_ptr failure;
  PolicyDraftNotifier* drafts = &self->m_drafts;
  PolicyProviders* providers = &self->m_providers;
  const PolicyConnection connection = self->m_connection;
  try {
    SharedResult<> restored = providers->list().restoreBuiltins();
    co_await restored;
    drafts->discard();
    const PolicyRef active = providers->activePolicy();
    if (active && active->isBuiltin) {
      SharedResult<> reconfigured = connection.reconfigureIfConnected();
      co_await reconfigured;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!policyViewStillShown(self)) co_return;
  if (failure) {
    self->notify(self->text("Restore failed", "还原失败") + QStringLiteral(": ") + errorText(failure));
  } else {
    self->notify(self->text("Built-in policies restored", "内置策略已还原"));
  }
}

QCoro::Task<> PolicyListPanel::newRun(QPointer<PolicyListPanel> self) {
  QCoro::Task<bool> guard = mayLeave(self);
  const bool mayGo = co_await guard;
  if (!policyViewStillShown(self) || !mayGo) co_return;
  Policy policy;
  policy.name = self->text("New policy", "新建策略");
  policy.description = self->text("Custom routing rules", "自定义分流规则");
  policy.emoji = QStringLiteral("✨");
  policy.isBuiltin = false;
  self->m_drafts.startNew(std::move(policy));
}

}  // namespace zelk
