#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "platform/posix/file_proxy_settings.h"
#include "platform/proxy_settings_backend.h"

namespace zelk {

// The desktop's proxy settings (schema org.gnome.system.proxy), read and
// written through the `gsettings` program. "ProxyEnable" is the manual mode,
// "ProxyServer" the http, https and socks endpoints ("host:port" when all three
// agree, else "http=host:port;https=...;socks=..."), "ProxyOverride" the ignore
// list joined with ";". The saved state lives in our own file. The desktop's
// whole previous state is kept in the saved state too, because those three
// values cannot describe an automatic configuration.
class GSettingsProxySettings final : public ProxySettingsBackend {
 public:
  GSettingsProxySettings(QString program, std::shared_ptr<FileProxySettings> ownValues);

  QCoro::Task<ProxySettingValue> read(QString name) override;
  QCoro::Task<> write(QString name, ProxySettingValue value) override;
  QCoro::Task<> notify() override { co_return; }  // the desktop tells its programs itself
  void beginBatch() override { ++m_batchDepth; }
  void endBatch() override;
  QCoro::Task<nlohmann::ordered_json> captureExtraState() override;
  QCoro::Task<> restoreExtraState(nlohmann::ordered_json savedState, bool proxyTurnedOff) override;

  struct Endpoint {
    QString host;
    int port = 0;
    bool operator==(const Endpoint&) const = default;
  };
  struct DesktopState {
    QString mode;
    QString autoconfigUrl;
    QStringList ignoreHosts;
    Endpoint http;
    Endpoint https;
    Endpoint socks;
    bool operator==(const DesktopState&) const = default;
  };

  QCoro::Task<DesktopState> readDesktop();

  static QString schema() { return QStringLiteral("org.gnome.system.proxy"); }

 private:
  QCoro::Task<QString> run(QStringList arguments);
  // Sets the keys whose value differs from `current`.
  QCoro::Task<> apply(const DesktopState& current, const DesktopState& wanted);
  QCoro::Task<> set(QString schema, QString key, QString value);

  QString m_program;
  std::shared_ptr<FileProxySettings> m_ownValues;
  // Each look costs a child process; inside a batch one look serves all reads.
  int m_batchDepth = 0;
  std::optional<DesktopState> m_snapshot;
};

}  // namespace zelk
