#pragma once

#include <optional>

#include <QString>

#include <nlohmann/json.hpp>

namespace zelk {

// Whether the core also offers its mixed proxy on one LAN address of this PC,
// and on which. Stored whole under the settings key "proxy_listeners_v1".
class ProxyListenerSettings {
 public:
  // The LAN listener's name in the core document; rules name it to tell its
  // clients apart.
  static constexpr const char* kLanListenerName = "zelk-lan-proxy";

  ProxyListenerSettings() = default;
  ProxyListenerSettings(bool lanEnabled, QString lanAddress)
      : m_lanEnabled(lanEnabled), m_lanAddress(std::move(lanAddress)) {}

  bool lanEnabled() const { return m_lanEnabled; }
  const QString& lanAddress() const { return m_lanAddress; }

  // Accepts any stored value: anything but an object gives the defaults; a key
  // holding the wrong type is an ArgumentError named after the key.
  static ProxyListenerSettings fromJson(const nlohmann::ordered_json& value);
  // {"lanEnabled": bool, "lanAddress": text}
  nlohmann::ordered_json toJson() const;
  ProxyListenerSettings copyWith(bool lanEnabled, std::optional<QString> lanAddress = std::nullopt) const;

  // An IPv4 literal in 10/8, 172.16/12, 192.168/16 or 169.254/16.
  static bool isLanAddress(const QString& text);

  // The listener part of the core configuration for the mixed port. Throws
  // ArgumentError named `port` or `lanAddress`.
  nlohmann::ordered_json configuration(int port) const;

  bool operator==(const ProxyListenerSettings&) const = default;

 private:
  bool m_lanEnabled = false;
  QString m_lanAddress;
};

}  // namespace zelk
