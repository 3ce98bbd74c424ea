#include "core/i18n/app_language_provider.h"

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

AppLanguageProvider::AppLanguageProvider(ReadSetting readSetting, PlatformLocale platformLocale,
                                         QObject* parent)
    : QObject(parent), m_readSetting(std::move(readSetting)), m_platformLocale(std::move(platformLocale)) {
  m_language = resolve(m_readSetting ? m_readSetting() : std::nullopt, m_platformLocale());
}

QString AppLanguageProvider::resolve(const std::optional<QString>& stored, const QLocale& platform) {
  const QString value = stored.value_or(QStringLiteral("system"));
  if (value == QLatin1String("system")) return AppI18n::fromPlatformLocale(platform);
  return AppI18n::normalize(value);
}

void AppLanguageProvider::bindRoot(QObject* root) {
  m_root = root;
  applyToRoot();
}

void AppLanguageProvider::reload() {
  m_language = resolve(m_readSetting ? m_readSetting() : std::nullopt, m_platformLocale());
  applyToRoot();
  emit languageResolved(m_language);
}

void AppLanguageProvider::applyToRoot() {
  if (m_root.isNull()) return;
  // The active language first: views that look it up while handling the
  // change notification must already see the new one.
  AppI18n::setActiveLanguage(m_language);
  DesktopLocaleScope::set(m_root, m_language);
}

}  // namespace zelk
