#pragma once

#include <variant>

#include <QLatin1String>
#include <QString>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace zelk {

// One proxy setting: absent, an integer or a text.
using ProxySettingValue = std::variant<std::monostate, qint64, QString>;

// The named values the system proxy service reads and writes.
inline constexpr QLatin1String kProxyEnableValue{"ProxyEnable"};
inline constexpr QLatin1String kProxyServerValue{"ProxyServer"};
inline constexpr QLatin1String kProxyOverrideValue{"ProxyOverride"};
inline constexpr QLatin1String kProxySessionValue{"ZelkProxySession"};

inline bool isAbsent(const ProxySettingValue& value) { return std::holds_alternative<std::monostate>(value); }
inline const QString* textOf(const ProxySettingValue& value) { return std::get_if<QString>(&value); }
inline const qint64* integerOf(const ProxySettingValue& value) { return std::get_if<qint64>(&value); }

// null, integer or string, as the saved state stores a value.
nlohmann::ordered_json toJson(const ProxySettingValue& value);
// The inverse; any other kind of JSON value counts as absent.
ProxySettingValue fromJson(const nlohmann::ordered_json& json);

// Where the system's proxy settings live: the registry on Windows, the desktop's
// settings or a file of ours on Linux. Every access may fail by throwing; the
// service decides what a failure means.
class ProxySettingsBackend {
 public:
  virtual ~ProxySettingsBackend() = default;

  virtual QCoro::Task<ProxySettingValue> read(QString name) = 0;
  virtual QCoro::Task<> write(QString name, ProxySettingValue value) = 0;
  // Tells programs that cache the settings that they changed.
  virtual QCoro::Task<> notify() = 0;

  // Between these, reads may all come from one look at the settings (taken at
  // the first read and kept current by the batch's own writes), for backends
  // where each look is costly. Batches nest.
  virtual void beginBatch() {}
  virtual void endBatch() {}

  // Settings the three proxy values cannot describe (a desktop's automatic
  // configuration, say), captured when the proxy is taken over. The members of
  // the returned object are stored in the saved state after "server" and
  // "previous". None by default.
  virtual QCoro::Task<nlohmann::ordered_json> captureExtraState() {
    co_return nlohmann::ordered_json::object();
  }
  // Gives those settings back on disable, after the three values were restored.
  // `savedState` is the whole saved state; `proxyTurnedOff` says the user turned
  // our proxy off meanwhile, which the restore must respect.
  virtual QCoro::Task<> restoreExtraState(nlohmann::ordered_json savedState, bool proxyTurnedOff) {
    Q_UNUSED(savedState);
    Q_UNUSED(proxyTurnedOff);
    co_return;
  }
};

}  // namespace zelk
