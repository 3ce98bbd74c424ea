#pragma once

#include <functional>
#include <optional>

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

namespace zelk {

// The resolved UI language: the stored "locale" setting, where "system" (and
// no value at all) follows the platform language. The owner connects the
// setting's change notification to `reload()`.
class AppLanguageProvider : public QObject {
  Q_OBJECT
 public:
  // Reads the stored "locale" value; nullopt when it is absent.
  using ReadSetting = std::function<std::optional<QString>()>;
  using PlatformLocale = std::function<QLocale()>;

  explicit AppLanguageProvider(ReadSetting readSetting, PlatformLocale platformLocale = &QLocale::system,
                               QObject* parent = nullptr);

  static QString resolve(const std::optional<QString>& stored, const QLocale& platform);

  // The latest resolved language; resolved once on construction.
  QString language() const { return m_language; }

  // Makes the active language and the scope on `root` follow this provider
  // from now on (and sets both at once), so that every open view under
  // `root` retranslates when the setting changes.
  void bindRoot(QObject* root);

 public slots:
  // Re-reads the setting and emits the resolved language, also when it is
  // the same as before (a subscriber may rebuild on every change event).
  void reload();

 signals:
  void languageResolved(const QString& code);

 private:
  void applyToRoot();

  ReadSetting m_readSetting;
  PlatformLocale m_platformLocale;
  QString m_language;
  QPointer<QObject> m_root;
};

}  // namespace zelk
