#include "core/i18n/toolkit_language.h"

#include <memory>

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"

namespace zelk {
namespace {

struct ToolkitState {
  std::unique_ptr<QTranslator> translator;
  QString locale;
  // The last locale looked for in vain: it is not looked for (and logged) again.
  QString missing;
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
  if (wanted.isEmpty() || wanted == s.missing) return;
  auto translator = std::make_unique<QTranslator>();
  // "qtbase_pt_BR", then "qtbase_pt"; a locale with no file keeps English.
  // Qt's translations folder: Debian's on Linux; on Windows the one in the
  // program's folder, the prefix of the Qt beside it.
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    ConnectionLog::instance().record(
        LogLevel::Info, QStringLiteral("language"),
        QStringLiteral("toolkit texts stay English: no Qt translation for ") + wanted);
    s.missing = wanted;
    return;
  }
  ConnectionLog::instance().record(
      LogLevel::Info, QStringLiteral("language"),
      QStringLiteral("toolkit texts from ") + QFileInfo(translator->filePath()).fileName());
  QCoreApplication::installTranslator(translator.get());
  s.translator = std::move(translator);
  s.locale = wanted;
}

QString toolkitTranslationLocale() { return state().locale; }

}  // namespace zelk
