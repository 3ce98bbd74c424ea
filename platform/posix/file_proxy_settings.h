#pragma once

#include <QString>

#include "platform/proxy_settings_backend.h"

namespace zelk {

// Proxy values kept in a small JSON file of ours: where the desktop has no proxy
// settings we can reach, all of them; beside the desktop's settings, only our
// saved state. Every write replaces the file atomically.
class FileProxySettings final : public ProxySettingsBackend {
 public:
  explicit FileProxySettings(QString path);

  QCoro::Task<ProxySettingValue> read(QString name) override;
  QCoro::Task<> write(QString name, ProxySettingValue value) override;
  QCoro::Task<> notify() override { co_return; }

  ProxySettingValue readNow(const QString& name) const;
  void writeNow(const QString& name, const ProxySettingValue& value) const;

  const QString& path() const { return m_path; }

  // The file's name in the application-support folder.
  static QString fileName() { return QStringLiteral("system_proxy.json"); }

 private:
  QString m_path;
};

}  // namespace zelk
