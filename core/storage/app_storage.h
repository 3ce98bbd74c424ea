#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include <QString>

#include "core/base/shared_result.h"
#include "core/mihomo/proxy_listener_settings.h"
#include "core/storage/box.h"
#include "core/storage/box_error.h"

namespace zelk {

// Typed access to the "settings" box. It keeps no state of its own: getters
// read the box at the moment of the call, setters write it. An absent key
// means its default; a stored value of another kind raises BoxTypeError.
class AppStorage {
 public:
  explicit AppStorage(std::shared_ptr<Box> settings);

  // A boolean setting: its key and its value when the key is absent.
  struct BoolSetting {
    const char* key;
    bool fallback;
  };

  // Settings that other owners keep in the same box, read through get<T>.
  static constexpr const char* kSelectedSubscriptionSource = "selected_subscription_source";
  static constexpr const char* kFreeOnboarding = "free_onboarding_v1";
  static constexpr const char* kGroupPreflightLastLinkPrefix = "group_preflight_last_link_";

  bool systemProxyEnabled() const;
  SharedResult<> setSystemProxyEnabled(bool enabled);
  bool tunEnabled() const;
  SharedResult<> setTunEnabled(bool enabled);
  bool killSwitch() const;
  SharedResult<> setKillSwitch(bool enabled);
  // Never written by the application.
  int mihomoApiPort() const;
  int mihomoMixedPort() const;
  SharedResult<> setMihomoMixedPort(int port);
  ProxyListenerSettings proxyListeners() const;
  SharedResult<> setProxyListeners(const ProxyListenerSettings& settings);

  // An absent id deletes the key.
  std::optional<std::int64_t> lastNodeId() const;
  SharedResult<> setLastNodeId(std::optional<std::int64_t> id);
  std::optional<std::int64_t> lastNodeGroupId() const;
  SharedResult<> setLastNodeGroupId(std::optional<std::int64_t> id);
  std::optional<std::int64_t> lastPolicyId() const;
  SharedResult<> setLastPolicyId(std::optional<std::int64_t> id);

  // The front (chain) node per outbound key.
  std::optional<std::int64_t> frontProxyNodeId(const QString& outbound) const;
  SharedResult<> setFrontProxyNodeId(const QString& outbound, std::optional<std::int64_t> id);

  bool launchAtStartup() const;
  SharedResult<> setLaunchAtStartup(bool enabled);
  bool startMinimized() const;
  SharedResult<> setStartMinimized(bool enabled);
  bool autoConnectOnStart() const;
  SharedResult<> setAutoConnectOnStart(bool enabled);
  bool closeToTray() const;
  SharedResult<> setCloseToTray(bool enabled);
  bool autoCheckUpdate() const;
  SharedResult<> setAutoCheckUpdate(bool enabled);
  bool autoDownloadUpdate() const;
  SharedResult<> setAutoDownloadUpdate(bool enabled);
  bool floatingWindowEnabled() const;
  SharedResult<> setFloatingWindowEnabled(bool enabled);
  bool processRulesEnabled() const;
  SharedResult<> setProcessRulesEnabled(bool enabled);
  // A UI language code, or "system".
  QString locale() const;
  SharedResult<> setLocale(const QString& locale);

  // The stored value as T (bool, std::int64_t, int, double, QString or
  // BoxValue), or absent when the key is absent or holds null.
  template <typename T>
  std::optional<T> get(const QString& key) const;
  SharedResult<> remove(const QString& key);
  // A text setting with a shipped default (shipped_settings.h): the stored
  // text when the key is there, even empty, else the shipped value. Throws
  // BoxTypeError for a stored value of another kind.
  QString configuredText(const QString& key) const;

  Box& box() const { return *m_box; }

 private:
  bool readBool(const BoolSetting& setting) const;
  SharedResult<> writeBool(const BoolSetting& setting, bool value);
  int readPort(const char* key, int fallback) const;
  std::optional<std::int64_t> readId(const char* key) const;
  SharedResult<> writeId(const char* key, std::optional<std::int64_t> id);

  std::shared_ptr<Box> m_box;
};

namespace storage_detail {
[[noreturn]] void wrongKind(const QString& key, const BoxValue& value, const char* expected);
}

template <typename T>
std::optional<T> AppStorage::get(const QString& key) const {
  const std::optional<BoxValue> value = m_box->get(key);
  if (!value || value->isNull()) return std::nullopt;
  if constexpr (std::is_same_v<T, BoxValue>) {
    return *value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value->isBool()) storage_detail::wrongKind(key, *value, "boolean");
    return value->asBool();
  } else if constexpr (std::is_same_v<T, QString>) {
    if (!value->isText()) storage_detail::wrongKind(key, *value, "text");
    return value->asString();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value->isDouble()) storage_detail::wrongKind(key, *value, "floating-point number");
    return value->asDouble();
  } else if constexpr (std::is_integral_v<T>) {
    if (!value->isInt()) storage_detail::wrongKind(key, *value, "integer");
    const std::int64_t n = value->asInt();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      storage_detail::wrongKind(key, *value, "integer in range");
    }
    return static_cast<T>(n);
  } else {
    static_assert(std::is_same_v<T, BoxValue>, "AppStorage::get: unsupported type");
  }
}

}  // namespace zelk
