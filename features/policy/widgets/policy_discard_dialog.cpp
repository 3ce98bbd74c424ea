#include "features/policy/widgets/policy_discard_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

SharedResult<std::optional<bool>> askDiscardPolicyChanges(QWidget* context) {
  SharedResult<std::optional<bool>> answer;
  QWidget* owner = context != nullptr ? context->window() : nullptr;
  auto tr = [context](const char* en, const char* zh) {
    return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  auto* dialog = new QDialog(owner);
  dialog->setObjectName(QStringLiteral("policy-unsaved-changes-dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setWindowTitle(tr("Unsaved policy changes", "策略有未保存的修改"));
  auto* column = new QVBoxLayout(dialog);
  auto* text =
      new QLabel(tr("This policy has unsaved changes. Leaving will discard them and restore the last "
                    "saved version. Continue?",
                    "当前策略有未保存的修改。离开后将丢弃这些修改，并恢复上次保存的内容。是否继续？"),
                 dialog);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* keep = new QPushButton(tr("No, keep editing", "否，继续编辑"), dialog);
  keep->setObjectName(QStringLiteral("policy-keep-editing"));
  keep->setDefault(true);
  auto* discard = new QPushButton(tr("Yes, discard changes", "是，放弃修改"), dialog);
  discard->setObjectName(QStringLiteral("policy-discard-changes"));
  buttons->addWidget(keep);
  buttons->addWidget(discard);
  column->addLayout(buttons);
  QObject::connect(keep, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });
  QObject::connect(discard, &QPushButton::clicked, dialog, [dialog] { dialog->done(1); });
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int code) mutable {
    if (code == 1) {
      answer.complete(std::optional<bool>(true));
    } else if (code == 2) {
      answer.complete(std::optional<bool>(false));
    } else {
      answer.complete(std::optional<bool>());
    }
  });
  dialog->open();
  keep->setFocus();
  return answer;
}

}  // namespace zelk
