#include "features/connect/services/outside_hosts.h"

#include "core/api/maker_api_origin.h"
#include "core/storage/app_storage.h"

namespace zelk {

namespace {
QUrl stored(const AppStorage& storage, const char* key) {
  try {
    return outsideOrigin(storage.configuredText(QString::fromLatin1(key)));
  } catch (...) {
    return {};  // a value of another kind is no host
  }
}
}  // namespace

QUrl outsideOrigin(const QString& text) {
  // The same rules as the maker's own origin: https, or http on loopback only.
  const MakerApiOrigin origin = MakerApiOrigin::parse(text);
  return origin.status == MakerApiOrigin::Status::Valid ? origin.origin : QUrl();
}

OutletGeoHosts OutletGeoHosts::read(const AppStorage& storage) {
  return {stored(storage, kGeolocationOriginKey), stored(storage, kDnsOverHttpsOriginKey),
          stored(storage, kTraceOriginKey), stored(storage, kIpEchoOriginKey)};
}

SpeedTestHosts SpeedTestHosts::read(const AppStorage& storage) {
  return {stored(storage, kCloudflareSpeedTestOriginKey), stored(storage, kLibreSpeedTestOriginKey)};
}

}  // namespace zelk
