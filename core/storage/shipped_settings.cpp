#include "core/storage/shipped_settings.h"

#include <QStringList>

namespace zelk {

const QList<ShippedSetting>& shippedSettings() {
  // Each answers in the form its reader parses: the speed tests serve
  // "/__down", "/__up" and "/backend/{garbage,empty}.php"; the geolocation
  // service answers "/<ip>?fields=..." with "success"; the resolver has a
  // JSON "/resolve" and is reached by its address, so no name has to be
  // resolved first; the trace endpoint lists "ip=" and "loc=" lines; the echo
  // answers "?format=json" with "ip". The probe URL answers 204 No Content
  // to a GET made through a node or the selected outlet. The geo data
  // folders publish geoip.dat and geosite.dat with a ".sha256sum" beside each. The installer is pinned
  // to one commit and checked against its digest before it runs.
  static const QList<ShippedSetting> settings{
      {"speed_test_cloudflare_origin", "https://speed.cloudflare.com"},
      {"speed_test_librespeed_origin", "https://lon.speedtest.clouvider.net"},
      {"outlet_geolocation_origin", "https://ipwho.is"},
      {"outlet_dns_over_https_origin", "https://8.8.8.8"},
      {"outlet_trace_origin", "https://www.cloudflare.com"},
      {"outlet_ip_echo_origin", "https://api.ipify.org"},
      {"node_geo_primary_base_url", "https://ipinfo.io"},
      {"node_geo_fallback_base_url", "https://ipwho.is"},
      {"node_probe_url", "https://cp.cloudflare.com/generate_204"},
      {"geo_data_source_1", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest"},
      {"geo_data_source_2", "https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release"},
      {"geo_data_source_3", "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release"},
      {"xray_installer_url",
       "https://raw.githubusercontent.com/XTLS/Xray-install/e741a4f56d368afbb9e5be3361b40c4552d3710d/"
       "install-release.sh"},
  };
  return settings;
}

std::optional<QString> shippedSetting(const QString& key) {
  for (const ShippedSetting& setting : shippedSettings()) {
    if (key == QLatin1String(setting.key)) return QString::fromLatin1(setting.value);
  }
  // Not an address, so not in the list above; it belongs to the installer's.
  if (key == QLatin1String("xray_installer_sha256")) {
    return QStringLiteral("7f70c95f6b418da8b4f4883343d602964915e28748993870fd554383afdbe555");
  }
  return std::nullopt;
}

bool isConfigurationSetting(const QString& key) {
  if (shippedSetting(key)) return true;
  static const QStringList prefixes{QStringLiteral("maker_"),
                                    QStringLiteral("free_subscriptions.ip_browser."),
                                    QStringLiteral("network_sharing.doh_"),
                                    QStringLiteral("outlet_"),
                                    QStringLiteral("speed_test_"),
                                    QStringLiteral("node_geo_"),
                                    QStringLiteral("geo_data_source_"),
                                    QStringLiteral("xray_installer_")};
  for (const QString& prefix : prefixes) {
    if (key.startsWith(prefix)) return true;
  }
  // The free-subscription client's own key and hosts; its catalog and outbox
  // under the same prefix are records of use.
  static const QStringList keys{
      QStringLiteral("deployment_default_sni"),           QStringLiteral("free_subscriptions.key_id"),
      QStringLiteral("free_subscriptions.key"),           QStringLiteral("free_subscriptions.request_label"),
      QStringLiteral("free_subscriptions.session_label"), QStringLiteral("free_subscriptions.response_label"),
      QStringLiteral("free_subscriptions.second_host"),   QStringLiteral("free_subscriptions.third_host")};
  return keys.contains(key);
}

}  // namespace zelk
