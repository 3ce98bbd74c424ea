#pragma once

#include <memory>

#include <QString>
#include <QStringList>

#include "platform/posix/file_proxy_settings.h"
#include "platform/proxy_settings_backend.h"

namespace zelk {

// KDE Plasma's proxy settings: group "Proxy Settings" of kioslaverc, read and
// written through kreadconfig and kwriteconfig (5 or 6), then announced with
// KIO's reload signal. "ProxyEnable" is the manual type (ProxyType 1),
// "ProxyServer" the http, https and socks endpoints (as the GNOME backend
// writes them), "ProxyOverride" the NoProxyFor list joined with ";". The
// saved state lives in our own file, with the previous type and script.
class KdeProxySettings final : public ProxySettingsBackend {
 public:
  KdeProxySettings(QString writeProgram, QString readProgram, std::shared_ptr<FileProxySettings> ownValues);

  QCoro::Task<ProxySettingValue> read(QString name) override;
  QCoro::Task<> write(QString name, ProxySettingValue value) override;
  QCoro::Task<> notify() override;
  QCoro::Task<nlohmann::ordered_json> captureExtraState() override;
  QCoro::Task<> restoreExtraState(nlohmann::ordered_json savedState, bool proxyTurnedOff) override;

  static QString group() { return QStringLiteral("Proxy Settings"); }
  // The programs of a Plasma session, newest first; empty strings when this
  // is no Plasma session or the tools are missing.
  static std::pair<QString, QString> findPrograms();

 private:
  QCoro::Task<QString> run(QString program, QStringList arguments);
  QCoro::Task<QString> readKey(QString key);
  QCoro::Task<> writeKey(QString key, QString value);

  QString m_writeProgram;
  QString m_readProgram;
  std::shared_ptr<FileProxySettings> m_ownValues;
};

// Where no desktop proxy store can be reached: enabling fails with a clear
// error instead of claiming a proxy that no program reads. Only our saved
// state is kept, in our own file.
class UnsupportedDesktopProxySettings final : public ProxySettingsBackend {
 public:
  explicit UnsupportedDesktopProxySettings(std::shared_ptr<FileProxySettings> ownValues);

  QCoro::Task<ProxySettingValue> read(QString name) override;
  QCoro::Task<> write(QString name, ProxySettingValue value) override;
  QCoro::Task<> notify() override { co_return; }

 private:
  std::shared_ptr<FileProxySettings> m_ownValues;
};

}  // namespace zelk
