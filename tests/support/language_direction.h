#pragma once

#include <QGuiApplication>
#include <QString>
#include <QWidget>

namespace zelk::test {

// Right to left for Arabic, on the window and on the application, as the
// program sets it. Every painter takes the application's direction (a leading
// alignment is drawn on the right), so a view drawn with only its window
// turned would not show what the user sees. The test main gives each test a
// left-to-right application again.
inline void setLanguageDirection(QWidget& window, const QString& language) {
  const Qt::LayoutDirection direction = language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight;
  QGuiApplication::setLayoutDirection(direction);
  window.setLayoutDirection(direction);
}

}  // namespace zelk::test
