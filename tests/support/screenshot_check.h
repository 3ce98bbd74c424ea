#pragma once

// A screenshot is taken for people to look at, and a case that takes one
// also checks it: the picture must reach its file, and the screen it shows
// must pass the layout check (text that does not fit, siblings drawn over
// each other), so a broken view fails the case rather than waiting for
// someone to look at the picture.
#include <gtest/gtest.h>

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "tests/support/layout_check.h"
#include "tests/support/saved_image.h"

namespace zelk::test {

// Writes `folder`/`name`.png from what `widget` shows (shown on screen, or
// the whole of it for a widget drawn offscreen) and returns its path.
inline QString checkedScreenshot(QWidget& widget, const QString& folder, const QString& name) {
  const QString path = checkedImageFile(widget.grab().toImage(), folder, name);
  EXPECT_TRUE(widget.isVisible()) << name.toStdString() << ": a hidden widget is not laid out as shown";
  const QStringList faults = layoutFaults(&widget, name);
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
  return path;
}

#ifdef ZELK_SCREENSHOT_DIR
// The program's screenshot folder (build/screenshots).
inline QString checkedScreenshot(QWidget& widget, const QString& name) {
  return checkedScreenshot(widget, QStringLiteral(ZELK_SCREENSHOT_DIR), name);
}
#endif

}  // namespace zelk::test
