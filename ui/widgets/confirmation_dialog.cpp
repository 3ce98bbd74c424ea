/*
 * Builds a question with two buttons, opens it in a modal host and returns a result that completes
 * when the host closes. The buttons do not answer directly: confirming sets a shared flag and
 * closes the host, cancelling just closes it. The closing handler then reads the flag, so each way
 * of closing goes through one place.
 */
#include "ui/widgets/confirmation_dialog.h"

#include <memory>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

SharedResult<bool> showConfirmation(const QWidget* context, const ConfirmationTexts& texts) {
  const AppTheme& theme = AppTheme::shared();
  const AppColors& colors = theme.colors;
  const QString name = QStringLiteral("confirmation-dialog");
  auto* dialog = new QFrame;
  dialog->setObjectName(name);
  dialog->setAccessibleName(texts.title);
  dialog->setStyleSheet(modalDialogStyleSheet(name));
  dialog->setMaximumWidth(420);
  dialog->setMinimumWidth(320);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(12);
  auto* title = new QLabel(texts.title, dialog);
  title->setObjectName(QStringLiteral("confirmation-title"));
  // Plain text keeps markup characters in a caller's text, such as a name containing "<b>", from
  // being interpreted.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setFont(theme.font(theme.text.titleMedium));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primaryText)));
  column->addWidget(title);
  auto* message = new QLabel(texts.message, dialog);
  message->setObjectName(QStringLiteral("confirmation-message"));
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setFont(theme.font(theme.text.bodyLarge));
  message->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));
  column->addWidget(message);
  column->addSpacing(8);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  // Created without a text: its label is looked up through the host, which exists only after the
  // dialog is opened.
  auto* cancel = new QPushButton(dialog);
  cancel->setObjectName(QStringLiteral("confirmation-cancel"));
  cancel->setCursor(Qt::PointingHandCursor);
  cancel->setFlat(true);
  cancel->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                                       "padding: 8px 14px; border-radius: 6px; }"
                                       "QPushButton:hover { background: %2; }")
                            .arg(cssColor(colors.primary), cssColor(colors.raisedFill)));
  buttons->addWidget(cancel);
  auto* confirm = new QPushButton(texts.confirmLabel, dialog);
  confirm->setObjectName(QStringLiteral("confirmation-confirm"));
  confirm->setAccessibleName(texts.confirmLabel);
  confirm->setCursor(Qt::PointingHandCursor);
  // A destructive question gets fixed reds; otherwise the accent colour is used, with a hover
  // shade whose brightness is divided by 1.15.
  confirm->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                     "padding: 8px 16px; border-radius: 6px; font-weight: 600; }"
                     "QPushButton:hover { background: %2; }")
          .arg(texts.destructive ? QStringLiteral("#EF4444") : cssColor(colors.primary),
               texts.destructive ? QStringLiteral("#DC2626") : cssColor(colors.primary.darker(115))));
  buttons->addWidget(confirm);
  column->addLayout(buttons);

  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  // The texts of the host's scope: the caller's language.
  const QString cancelText = DesktopI18nContext::tr(host, QStringLiteral("Cancel"), QStringLiteral("取消"));
  cancel->setText(cancelText);
  cancel->setAccessibleName(cancelText);
  confirm->setFocus(Qt::OtherFocusReason);

  SharedResult<bool> answer;
  // Shared by two handlers that run after this function has returned, so it cannot be a local
  // variable. It starts as false, which makes "no" the answer unless the confirming button was
  // clicked.
  auto confirmed = std::make_shared<bool>(false);
  QObject::connect(confirm, &QPushButton::clicked, host, [host, confirmed] {
    *confirmed = true;
    // Must come after the flag is set, since closing leads to the handler that reads it.
    host->close();
  });
  QObject::connect(cancel, &QPushButton::clicked, host, &ModalDialogHost::close);
  // The handler completes its own copy of the result, which stands for the same answer as the one
  // returned below.
  host->closed().onDone([answer, confirmed]() mutable { answer.complete(*confirmed); });
  return answer;
}

}  // namespace zelk
