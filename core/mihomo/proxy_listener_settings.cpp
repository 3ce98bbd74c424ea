#include "core/mihomo/proxy_listener_settings.h"

#include <array>

#include <QStringList>

#include "core/mihomo/argument_error.h"

namespace zelk {

namespace {

QString describe(const nlohmann::ordered_json& value) { return QString::fromStdString(value.dump()); }

// Dotted-quad IPv4 only: four decimal parts of 0..255 without leading zeros.
std::optional<std::array<int, 4>> parseIpv4(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  std::array<int, 4> octets{};
  for (int i = 0; i < 4; ++i) {
    const QString& part = parts[i];
    if (part.isEmpty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == QLatin1Char('0')) return std::nullopt;
    int value = 0;
    for (QChar c : part) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
      value = value * 10 + (c.unicode() - '0');
    }
    if (value > 255) return std::nullopt;
    octets[static_cast<std::size_t>(i)] = value;
  }
  return octets;
}

}  // namespace

ProxyListenerSettings ProxyListenerSettings::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return {};
  ProxyListenerSettings settings;
  if (auto it = value.find("lanEnabled"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean())
      throw ArgumentError(QStringLiteral("lanEnabled"), describe(*it), QStringLiteral("not a boolean"));
    settings.m_lanEnabled = it->get<bool>();
  }
  if (auto it = value.find("lanAddress"); it != value.end() && !it->is_null()) {
    if (!it->is_string())
      throw ArgumentError(QStringLiteral("lanAddress"), describe(*it), QStringLiteral("not a text"));
    settings.m_lanAddress = QString::fromStdString(it->get<std::string>());
  }
  return settings;
}

nlohmann::ordered_json ProxyListenerSettings::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["lanEnabled"] = m_lanEnabled;
  json["lanAddress"] = m_lanAddress.toStdString();
  return json;
}

ProxyListenerSettings ProxyListenerSettings::copyWith(bool lanEnabled,
                                                      std::optional<QString> lanAddress) const {
  return ProxyListenerSettings(lanEnabled, lanAddress ? *lanAddress : m_lanAddress);
}

bool ProxyListenerSettings::isLanAddress(const QString& text) {
  const auto octets = parseIpv4(text);
  if (!octets) return false;
  const int a = (*octets)[0];
  const int b = (*octets)[1];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

nlohmann::ordered_json ProxyListenerSettings::configuration(int port) const {
  if (port < 1 || port > 65535) {
    throw ArgumentError(QStringLiteral("port"), QString::number(port),
                        QStringLiteral("must be between 1 and 65535"));
  }
  if (m_lanEnabled && !isLanAddress(m_lanAddress)) {
    throw ArgumentError(QStringLiteral("lanAddress"), m_lanAddress, QStringLiteral("not a LAN IPv4 address"));
  }
  using Json = nlohmann::ordered_json;
  Json listeners = Json::array();
  if (m_lanEnabled) {
    Json listener = Json::object();
    listener["name"] = kLanListenerName;
    listener["type"] = "mixed";
    listener["listen"] = m_lanAddress.toStdString();
    listener["port"] = port;
    listener["udp"] = true;
    listener["users"] = Json::array();  // no authentication
    listeners.push_back(std::move(listener));
  }
  Json config = Json::object();
  config["mixed-port"] = port;
  config["allow-lan"] = false;
  config["bind-address"] = "127.0.0.1";
  config["listeners"] = std::move(listeners);
  return config;
}

}  // namespace zelk
