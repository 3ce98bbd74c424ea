#pragma once

#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"

namespace zelk {

// What a confirmation asks: the texts are already in the caller's language.
struct ConfirmationTexts {
  QString title;
  QString message;
  QString confirmLabel;  // the red confirming button
  // False for a question that destroys nothing: the button takes the accent colour.
  bool destructive = true;
};

// Asks before a destructive action in a modal dialog: "Cancel" answers no,
// the red button yes; any other way of closing (backdrop, Escape) answers no.
SharedResult<bool> showConfirmation(const QWidget* context, const ConfirmationTexts& texts);

}  // namespace zelk
