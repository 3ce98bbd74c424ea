#include "core/i18n/app_i18n.h"

#include "core/i18n/desktop_feature_translations.h"
#include "core/i18n/feature_translations.h"
#include "core/i18n/toolkit_language.h"
#include "core/i18n/translation_tables.h"

namespace zelk {
namespace {

QString g_activeLanguage = QStringLiteral("en");
const TranslationTables* g_tables = nullptr;

AppI18n::OnboardingLookup& onboardingLookup() {
  static AppI18n::OnboardingLookup lookup;
  return lookup;
}

}  // namespace

const QList<AppLanguage>& AppI18n::languages() {
  static const QList<AppLanguage> list = {
      {QStringLiteral("zh"), QStringLiteral("中文"), QStringLiteral("Chinese")},
      {QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("English")},
      {QStringLiteral("ru"), QStringLiteral("Русский"), QStringLiteral("Russian")},
      {QStringLiteral("ko"), QStringLiteral("한국어"), QStringLiteral("Korean")},
      {QStringLiteral("ja"), QStringLiteral("日本語"), QStringLiteral("Japanese")},
      {QStringLiteral("ar"), QStringLiteral("العربية"), QStringLiteral("Arabic")},
      {QStringLiteral("th"), QStringLiteral("ไทย"), QStringLiteral("Thai")},
      {QStringLiteral("hi"), QStringLiteral("हिन्दी"), QStringLiteral("Hindi")},
      {QStringLiteral("es"), QStringLiteral("Español"), QStringLiteral("Spanish")},
      {QStringLiteral("la"), QStringLiteral("Latina"), QStringLiteral("Latin")},
      {QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("German")},
      {QStringLiteral("it"), QStringLiteral("Italiano"), QStringLiteral("Italian")},
      {QStringLiteral("pt"), QStringLiteral("Português"), QStringLiteral("Portuguese")},
      {QStringLiteral("tr"), QStringLiteral("Türkçe"), QStringLiteral("Turkish")},
      {QStringLiteral("vi"), QStringLiteral("Tiếng Việt"), QStringLiteral("Vietnamese")},
      {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia"), QStringLiteral("Indonesian")},
  };
  return list;
}

const QStringList& AppI18n::translationOrder() {
  static const QStringList order = [] {
    QStringList codes;
    for (const AppLanguage& language : languages()) {
      if (language.code != QLatin1String("zh") && language.code != QLatin1String("en"))
        codes << language.code;
    }
    return codes;
  }();
  return order;
}

const QStringList& AppI18n::toolkitLocales() {
  static const QStringList codes = [] {
    QStringList list;
    for (const AppLanguage& language : languages()) {
      if (language.code != QLatin1String("la")) list << language.code;
    }
    return list;
  }();
  return codes;
}

bool AppI18n::isSupported(const QString& code) {
  for (const AppLanguage& language : languages()) {
    if (language.code == code) return true;
  }
  return false;
}

QString AppI18n::normalize(const QString& code) { return isSupported(code) ? code : QStringLiteral("en"); }

QLocale AppI18n::localeFor(const QString& code) {
  const QString normalized = normalize(code);
  return QLocale(toolkitLocales().contains(normalized) ? normalized : QStringLiteral("en"));
}

QString AppI18n::fromPlatformLocale(const QLocale& locale) {
  // QLocale already maps deprecated subtags ("in" -> "id", "iw" -> "he").
  const QString language = QLocale::languageToCode(locale.language()).toLower();
  if (language == QLatin1String("zh")) return language;
  return normalize(language);
}

QString AppI18n::activeLanguage() { return g_activeLanguage; }

void AppI18n::setActiveLanguage(const QString& code) {
  g_activeLanguage = normalize(code);
  applyToolkitLanguage(g_activeLanguage);
}

QString AppI18n::pick(const QString& english, const QString& language, const QString& chinese) {
  const QString code = normalize(language);
  if (code == QLatin1String("zh")) return chinese;
  if (code == QLatin1String("en")) return english;

  if (const OnboardingLookup& onboarding = onboardingLookup()) {
    if (std::optional<QString> text = onboarding(chinese, code)) return *text;
  }
  const TranslationTables& t = tables();
  if (const TranslationTables::Row* row = t.appChineseText(chinese)) {
    return row->value(code, english);
  }
  // Searched by content in table order, so the first key with this Chinese
  // text wins ("连接" is "nav.connect", not "settings.connection").
  for (const auto& [key, row] : t.appKeyRows()) {
    if (row.value(QStringLiteral("zh")) == chinese) return row.value(code, english);
  }
  if (std::optional<QString> text = featureTranslation(chinese, code)) return *text;
  if (std::optional<QString> text = desktopFeatureTranslation(chinese, code)) return *text;
  return english;
}

QString AppI18n::pickCurrent(const QString& english, const QString& chinese) {
  return pick(english, g_activeLanguage, chinese);
}

QString AppI18n::t(const QString& key, const QString& language) {
  const QString code = normalize(language);
  const TranslationTables::Row* row = tables().appKeyText(key);
  if (row == nullptr) return key;
  for (const QString& candidate : {code, QStringLiteral("en"), QStringLiteral("zh")}) {
    const auto it = row->constFind(candidate);
    if (it != row->constEnd()) return *it;
  }
  return key;
}

void AppI18n::setOnboardingTranslation(OnboardingLookup lookup) { onboardingLookup() = std::move(lookup); }

void AppI18n::setTables(const TranslationTables* tables) { g_tables = tables; }

const TranslationTables& AppI18n::tables() {
  return g_tables != nullptr ? *g_tables : TranslationTables::builtIn();
}

}  // namespace zelk
