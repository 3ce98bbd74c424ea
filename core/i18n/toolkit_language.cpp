#include "core/i18n/toolkit_language.h"

#include <memory>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "core/i18n/app_i18n.h"

namespace zelk {
namespace {

struct ToolkitState {
  std::unique_ptr<QTranslator> translator;
  QString locale;
};

ToolkitState& state() {
  static ToolkitState s;
  return s;
}

}  // namespace

void applyToolkitLanguage(const QString& code) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  const QString language = AppI18n::normalize(code);
  if (qobject_cast<QGuiApplication*>(app) != nullptr) {
    QGuiApplication::setLayoutDirection(language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
  }

  ToolkitState& s = state();
  const QLocale locale = AppI18n::localeFor(language);
  const QString wanted = locale.language() == QLocale::English ? QString() : locale.name();
  if (wanted == s.locale && (s.translator != nullptr) == !wanted.isEmpty()) return;
  if (s.translator) {
    QCoreApplication::removeTranslator(s.translator.get());
    s.translator.reset();
  }
  s.locale.clear();
  if (wanted.isEmpty()) return;
  auto translator = std::make_unique<QTranslator>();
  // "qtbase_pt_BR", then "qtbase_pt"; a locale with no file keeps English.
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return;
  }
  QCoreApplication::installTranslator(translator.get());
  s.translator = std::move(translator);
  s.locale = wanted;
}

QString toolkitTranslationLocale() { return state().locale; }

}  // namespace zelk
