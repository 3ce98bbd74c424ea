#include "core/i18n/feature_translations.h"

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_feature_translations.h"
#include "core/i18n/translation_tables.h"

namespace zelk {
namespace {

std::optional<QString> listTranslation(const QStringList* row, const QString& language) {
  const qsizetype index = AppI18n::translationOrder().indexOf(language);
  if (index < 0 || row == nullptr || row->size() != AppI18n::translationOrder().size()) return std::nullopt;
  return row->at(index);
}

}  // namespace

std::optional<QString> featureTranslation(const QString& chinese, const QString& language) {
  return listTranslation(AppI18n::tables().featureText(chinese), language);
}

std::optional<QString> desktopFeatureTranslation(const QString& chinese, const QString& language) {
  return listTranslation(AppI18n::tables().desktopFeatureText(chinese), language);
}

}  // namespace zelk
