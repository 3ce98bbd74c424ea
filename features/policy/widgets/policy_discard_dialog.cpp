#include "features/policy/widgets/policy_discard_dialog.h"

#include <memory>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets/modal_dialog_host.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

SharedResult<std::optional<bool>> askDiscardPolicyChanges(QWidget* context) {
  const QString name = QStringLiteral("policy-unsaved-changes-dialog");
  auto* dialog = new QFrame;
  dialog->setObjectName(name);
  dialog->setStyleSheet(modalDialogStyleSheet(name));
  dialog->setMinimumWidth(360);
  dialog->setMaximumWidth(460);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(12);
  auto* title = new QLabel(dialog);
  title->setObjectName(QStringLiteral("policy-unsaved-changes-title"));
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
  column->addWidget(title);
  auto* text = new QLabel(dialog);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("color: #AAB3C5;"));
  column->addWidget(text);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* keep = new QPushButton(dialog);
  keep->setObjectName(QStringLiteral("policy-keep-editing"));
  keep->setDefault(true);
  keep->setCursor(Qt::PointingHandCursor);
  keep->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: #3B82F6; border: none;"
                     " padding: 8px 16px; border-radius: 6px; font-weight: 600; }"));
  auto* discard = new QPushButton(dialog);
  discard->setObjectName(QStringLiteral("policy-discard-changes"));
  discard->setCursor(Qt::PointingHandCursor);
  discard->setStyleSheet(
      QStringLiteral("QPushButton { color: #EF4444; background: transparent;"
                     " border: 1px solid #EF4444; padding: 8px 16px; border-radius: 6px; }"));
  buttons->addWidget(keep);
  buttons->addWidget(discard);
  column->addLayout(buttons);

  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  // The texts in the language of the view that asks.
  const auto tr = [host](const char* en, const char* zh) {
    return DesktopI18nContext::tr(host, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  title->setText(tr("Unsaved policy changes", "策略有未保存的修改"));
  dialog->setAccessibleName(title->text());
  text->setText(
      tr("This policy has unsaved changes. Leaving will discard them and restore the last saved "
         "version. Continue?",
         "当前策略有未保存的修改。离开后将丢弃这些修改，并恢复上次保存的内容。是否继续？"));
  keep->setText(tr("No, keep editing", "否，继续编辑"));
  keep->setAccessibleName(keep->text());
  discard->setText(tr("Yes, discard changes", "是，放弃修改"));
  discard->setAccessibleName(discard->text());
  keep->setFocus(Qt::OtherFocusReason);

  SharedResult<std::optional<bool>> answer;
  // Nothing: closed without an answer (backdrop, Escape, the window going).
  auto chosen = std::make_shared<std::optional<bool>>();
  QObject::connect(keep, &QPushButton::clicked, host, [host, chosen] {
    *chosen = false;
    host->close();
  });
  QObject::connect(discard, &QPushButton::clicked, host, [host, chosen] {
    *chosen = true;
    host->close();
  });
  host->closed().onDone([answer, chosen]() mutable { answer.complete(*chosen); });
  return answer;
}

}  // namespace zelk
