#pragma once

#include <QHBoxLayout>
#include <QPushButton>

#include "ui/theme/theme.h"

namespace zelk {

// The button row at the foot of the node dialogs: a flat Cancel and a filled
// confirming button, at the right.
struct DialogButtons {
  QHBoxLayout* row;
  QPushButton* cancel;
  QPushButton* confirm;
};

inline DialogButtons makeDialogButtons(QWidget* parent, const QString& cancelKey, const QString& confirmKey) {
  const AppColors& colors = AppTheme::shared().colors;
  DialogButtons buttons{new QHBoxLayout, new QPushButton(parent), new QPushButton(parent)};
  buttons.row->addStretch(1);
  buttons.cancel->setObjectName(cancelKey);
  buttons.cancel->setFlat(true);
  buttons.confirm->setObjectName(confirmKey);
  buttons.confirm->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: %1; border: none; padding: 8px 18px; "
                     "border-radius: 6px; font-weight: 600; }"
                     "QPushButton:disabled { background: %2; color: %3; }")
          .arg(cssColor(colors.primary), cssColor(colors.raisedFill), cssColor(colors.disabled)));
  for (QPushButton* button : {buttons.cancel, buttons.confirm}) {
    button->setCursor(Qt::PointingHandCursor);
    buttons.row->addWidget(button);
  }
  return buttons;
}

}  // namespace zelk
