#pragma once

#include <QObject>
#include <QString>

#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

// An English/Chinese pair of the node views in the language of `context`.
inline QString nodeText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// The missing value of every node view.
inline QString missingValueText() { return QStringLiteral("\u2014"); }

}  // namespace zelk
