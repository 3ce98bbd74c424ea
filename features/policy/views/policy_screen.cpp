#include "features/policy/views/policy_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/policy/views/rule_editor.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/toolbar_button.h"

namespace zelk {

namespace {

constexpr char32_t kImportGlyph = 0xE2C4;
constexpr char32_t kUndoGlyph = 0xE166;
constexpr char32_t kCancelGlyph = 0xE5CD;
constexpr char32_t kExportGlyph = 0xE2C6;
constexpr char32_t kSaveGlyph = 0xE161;

}  // namespace

PolicyScreen::PolicyScreen(PolicyScreenInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)) {
  setObjectName(QStringLiteral("policy-page"));
  m_in.actions.setPage(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Cut at the width the header leaves it (up to 260), so that long action
  // labels (German) still fit a small window; whole in its tooltip.
  m_status = new OverflowTooltipText(QString(), this);
  m_status->setObjectName(QStringLiteral("policy-draft-status"));
  m_status->setAlwaysShowTooltip(true);
  m_status->setMaximumWidth(260);
  m_import = new ToolbarButton(QString(), kImportGlyph, [this] { importConfiguration(); });
  m_import->setObjectName(QStringLiteral("policy-import"));
  m_undo = new ToolbarButton(QString(), kUndoGlyph);
  m_undo->setObjectName(QStringLiteral("policy-undo"));
  m_export = new ToolbarButton(QString(), kExportGlyph, [this] { exportConfiguration(); });
  m_export->setObjectName(QStringLiteral("policy-export"));
  m_save = new ToolbarButton(QString(), kSaveGlyph);
  m_save->setObjectName(QStringLiteral("policy-save"));
  m_toolbar = new DesktopToolbar(QString(), FeatureHelpTopic::policy,
                                 {m_status, m_import, m_undo, m_export, m_save}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);
  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  m_panel = new PolicyListPanel(m_in.providers, m_in.drafts, m_in.actions, m_in.connection, this);
  body->addWidget(m_panel);
  m_editor = new RuleEditor(m_in.drafts, this);
  body->addWidget(m_editor, 1);
  column->addLayout(body, 1);

  connect(&m_in.drafts.state(), &StateNotifier::changed, this, &PolicyScreen::refresh);
  connect(&m_in.actions.saveInProgress(), &StateNotifier::changed, this, &PolicyScreen::refresh);
  refresh();
}

QString PolicyScreen::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

void PolicyScreen::refresh() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  m_toolbar->setTitle(tr("Routing policies", "分流策略"));
  m_import->setLabel(tr("Import configuration", "导入配置"));
  m_export->setLabel(tr("Export configuration", "导出配置"));
  m_save->setLabel(tr("Save policy", "保存策略"));
  const DraftRef& draft = m_in.drafts.value();
  const bool hasDraft = static_cast<bool>(draft);
  const bool dirty = hasDraft && draft->isDirty();
  const bool saving = m_in.actions.saveInProgress().value();
  m_status->setVisible(hasDraft);
  m_undo->setVisible(hasDraft);
  m_export->setVisible(hasDraft);
  m_save->setVisible(hasDraft);
  if (!hasDraft) return;
  QString name = draft->draft->name;
  name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  const QString status =
      tr("Editing", "编辑") + QStringLiteral(" · ") + name + (dirty ? QStringLiteral(" *") : QString());
  m_status->setText(status.left(2000));
  m_status->setColor(dirty ? QColor(0xFFF59E0B) : QColor(0xFF5A6478));
  const bool isNew = !draft->draft->id.has_value();
  m_undo->setLabel(isNew ? tr("Cancel", "取消") : tr("Undo", "撤销"));
  m_undo->setGlyph(isNew ? kCancelGlyph : kUndoGlyph);
  const bool mayAct = dirty && !saving;
  PolicyDraftNotifier* drafts = &m_in.drafts;
  if (mayAct) {
    m_undo->setAction(isNew ? ToolbarButton::Action([drafts] { drafts->discard(); })
                            : ToolbarButton::Action([drafts] { drafts->undo(); }));
    m_save->setAction([this] { save(); });
  } else {
    m_undo->setAction({});
    m_save->setAction({});
  }
  m_save->setHighlight(mayAct);
}

void PolicyScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

SharedResult<> PolicyScreen::save() { return SharedResult<>::run(saveRun(this)); }

QCoro::Task<> PolicyScreen::saveRun(QPointer<PolicyScreen> self) {
  if (!self->m_in.drafts.value()) co_return;
  PolicyProviders* providers = &self->m_in.providers;
  const PolicyConnection connection = self->m_in.connection;
  std::exception_ptr failure;
  PolicyRef saved;
  try {
    SharedResult<PolicyRef> saving = self->m_in.actions.save();
    saved = co_await saving;
    if (!saved || !policyViewStillShown(self)) co_return;
    // The active policy as every apply reads it: with no id stored yet it is
    // the list's first entry, which a connected core already uses.
    const PolicyRef active = providers->activePolicy();
    if (active && saved->id && active->id == saved->id) {
      SharedResult<> reconfigured = connection.reconfigureIfConnected();
      co_await reconfigured;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!policyViewStillShown(self)) co_return;
  if (failure) {
    NoticeHost::showNotice(self,
                           self->text("Save failed", "保存失败") + QStringLiteral(": ") + errorText(failure));
  } else if (saved) {
    NoticeHost::showNotice(
        self, self->text("Saved", "已保存") + QStringLiteral(" 「") + saved->name + QStringLiteral("」"));
  }
}

SharedResult<> PolicyScreen::importConfiguration() {
  return importPolicyConfig(this, m_in.actions, m_in.drafts, m_in.dialogs,
                            [self = QPointer<PolicyScreen>(this)](const QString& text) {
                              if (policyViewStillShown(self)) NoticeHost::showNotice(self, text);
                            });
}

SharedResult<> PolicyScreen::exportConfiguration() {
  return exportPolicyConfig(this, m_in.drafts, m_in.dialogs,
                            [self = QPointer<PolicyScreen>(this)](const QString& text) {
                              if (policyViewStillShown(self)) NoticeHost::showNotice(self, text);
                            });
}

}  // namespace zelk
