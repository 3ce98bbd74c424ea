#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QWidget>

#include "core/i18n/desktop_locale_scope.h"
#include "tests/support/language_direction.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

// The shown widget of that name (dialogs live beside the page), or none.
template <typename T = QAbstractButton>
T* findShown(const QString& name) {
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() == name && w->isVisible()) {
      if (auto* t = qobject_cast<T*>(w)) return t;
    }
  }
  return nullptr;
}

inline bool clickShown(const QString& name) {
  QAbstractButton* button = findShown(name);
  if (button == nullptr) return false;
  button->click();
  drainEvents();
  return true;
}

// Writes build/screenshots/<name>.png and checks the shot.
inline void shootWidget(QWidget& widget, const QString& name) {
  drainEvents();
  checkedScreenshot(widget, name);
}

// The window's language, right to left for Arabic.
inline void setWindowLanguage(QWidget& window, const QString& language) {
  DesktopLocaleScope::set(&window, language);
  setLanguageDirection(window, language);
  drainEvents();
}

}  // namespace zelk::test
