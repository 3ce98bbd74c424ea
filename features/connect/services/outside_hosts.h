#pragma once

#include <QString>
#include <QUrl>

namespace zelk {

class AppStorage;

// The outside hosts the dashboard talks to are settings of the "settings" box,
// each an https origin ("https://host[:port]"; plain http only for a loopback
// address). An absent key means the shipped public service
// (core/storage/shipped_settings.h); a stored empty or unreadable value means
// not configured: that feature then sends nothing.
inline constexpr const char* kGeolocationOriginKey = "outlet_geolocation_origin";
inline constexpr const char* kDnsOverHttpsOriginKey = "outlet_dns_over_https_origin";
inline constexpr const char* kTraceOriginKey = "outlet_trace_origin";
inline constexpr const char* kIpEchoOriginKey = "outlet_ip_echo_origin";
inline constexpr const char* kCloudflareSpeedTestOriginKey = "speed_test_cloudflare_origin";
inline constexpr const char* kLibreSpeedTestOriginKey = "speed_test_librespeed_origin";

// A stored origin as a URL, empty when it is not set or not acceptable.
QUrl outsideOrigin(const QString& text);

struct OutletGeoHosts {
  QUrl geolocation;
  QUrl dnsOverHttps;
  QUrl trace;
  QUrl ipEcho;

  static OutletGeoHosts read(const AppStorage& storage);
};

struct SpeedTestHosts {
  QUrl cloudflare;
  QUrl libreSpeed;

  static SpeedTestHosts read(const AppStorage& storage);
};

}  // namespace zelk
