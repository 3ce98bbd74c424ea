#include "core/i18n/desktop_i18n.h"

#include "core/i18n/app_i18n.h"
#include "core/i18n/translation_tables.h"

namespace zelk {

QString DesktopI18n::key(const QString& key, const std::optional<QString>& language) {
  const QString code = AppI18n::normalize(language.value_or(AppI18n::activeLanguage()));
  const TranslationTables::Row* row = AppI18n::tables().desktopKeyText(key);
  if (row == nullptr) return AppI18n::t(key, code);
  for (const QString& candidate : {code, QStringLiteral("en")}) {
    const auto it = row->constFind(candidate);
    if (it != row->constEnd()) return *it;
  }
  return key;
}

}  // namespace zelk
