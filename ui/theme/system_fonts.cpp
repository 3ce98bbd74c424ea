#include "ui/theme/system_fonts.h"

#include <qpa/qplatformfontdatabase.h>
#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace zelk {

void reloadSystemFonts() {
  // Qt lists the system's families once, at its first font lookup, and keeps
  // the engines it made: a font installed since stays unknown to it, and one
  // removed stays in use, until its database is filled again.
  QPlatformFontDatabase::repopulateFontDatabase();
  // A laid-out text keeps the sizes of the fonts it was measured in; the
  // change a widget gets when its own font changes has it measure again.
  const QWidgetList widgets = QApplication::allWidgets();
  for (QWidget* widget : widgets) {
    QEvent changed(QEvent::FontChange);
    QCoreApplication::sendEvent(widget, &changed);
  }
}

}  // namespace zelk
