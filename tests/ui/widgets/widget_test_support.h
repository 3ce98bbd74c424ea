#pragma once

#include <ostream>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWidget>

#include "tests/support/qt_printers.h"
#include "tests/support/screenshot_check.h"
#include "ui/theme/theme.h"

namespace zelk::test {

// A themed top-level window of a known size to put components in.
inline void applyTheme() {
  static bool applied = false;
  if (applied) return;
  applied = true;
  AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
}

inline void showWindow(QWidget& window, QSize size = {800, 600}) {
  applyTheme();
  window.resize(size);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
}

// Lets deferred work ("after the next frame") run.
inline void settleUi() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Only programs given a screenshot folder take screenshots; others include
// this header for the helpers above.
#ifdef ZELK_SCREENSHOT_DIR
inline QString saveScreenshot(QWidget& widget, const QString& name) {
  return checkedScreenshot(widget, name);
}
#endif

}  // namespace zelk::test
