#pragma once

#include <QObject>
#include <QString>

#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

// A text of the dashboard's views in the language of `context` (the active
// language without one).
inline QString viewText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

}  // namespace zelk
