#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include "core/i18n/app_language.h"

namespace zelk {

class TranslationTables;

// The supported languages, the process-wide active language and the text
// lookups. Everything here lives on the UI thread and never fails.
class AppI18n {
 public:
  // The 16 languages in menu order.
  static const QList<AppLanguage>& languages();
  // The 14 languages other than zh and en, in menu order: the order of the
  // texts in a list-shaped table row.
  static const QStringList& translationOrder();
  // The 15 codes handed to the UI toolkit for its own texts (no Latin).
  static const QStringList& toolkitLocales();

  static bool isSupported(const QString& code);
  static QString normalize(const QString& code);
  static QLocale localeFor(const QString& code);
  static QString fromPlatformLocale(const QLocale& locale);

  static QString activeLanguage();
  static void setActiveLanguage(const QString& code);

  // English and Chinese as written; the other languages from the tables
  // (onboarding table, app texts, key-table contents, feature tables), English
  // as the last fallback.
  static QString pick(const QString& english, const QString& language, const QString& chinese);
  static QString pickCurrent(const QString& english, const QString& chinese);
  // A dotted key of the app key table; an unknown key is returned as is.
  static QString t(const QString& key, const QString& language);

  // The first table `pick` asks belongs to the free-subscription package; it
  // registers its lookup here so that this library does not depend on it.
  using OnboardingLookup =
      std::function<std::optional<QString>(const QString& chinese, const QString& language)>;
  static void setOnboardingTranslation(OnboardingLookup lookup);

  // Replaces the built-in tables (nullptr restores them); for tests.
  static void setTables(const TranslationTables* tables);
  static const TranslationTables& tables();
};

}  // namespace zelk
