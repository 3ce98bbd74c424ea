// The registry backend of the system proxy; built only into the Windows app.
#include <limits>
#include <stdexcept>

#include "platform/platform_proxy_settings.h"
#include "platform/win32/registry_proxy_settings.h"

namespace zelk {

namespace {

class RegistryProxySettingsBackend final : public ProxySettingsBackend {
 public:
  QCoro::Task<ProxySettingValue> read(QString name) override {
    const win32::RegistryValue value = m_registry.read(name.toStdWString());
    if (const auto* number = std::get_if<std::uint32_t>(&value)) co_return qint64{*number};
    if (const auto* text = std::get_if<std::wstring>(&value)) co_return QString::fromStdWString(*text);
    co_return ProxySettingValue{};
  }

  QCoro::Task<> write(QString name, ProxySettingValue value) override {
    win32::RegistryValue raw;
    if (const qint64* number = integerOf(value)) {
      if (*number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) {
        throw std::out_of_range("proxy setting out of range for a DWORD");
      }
      raw = static_cast<std::uint32_t>(*number);
    } else if (const QString* text = textOf(value)) {
      raw = text->toStdWString();
    }
    m_registry.write(name.toStdWString(), raw);
    co_return;
  }

  QCoro::Task<> notify() override {
    win32::RegistryProxySettings::notify();
    co_return;
  }

 private:
  win32::RegistryProxySettings m_registry;
};

}  // namespace

std::optional<QString> systemProxyUnavailableReason() { return std::nullopt; }

std::shared_ptr<ProxySettingsBackend> createPlatformProxySettings(const QString&) {
  return std::make_shared<RegistryProxySettingsBackend>();
}

std::shared_ptr<ShutdownDelay> createPlatformShutdownDelay() { return nullptr; }

}  // namespace zelk
