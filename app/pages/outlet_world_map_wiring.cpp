#include "app/pages/outlet_world_map_wiring.h"

#include "ui/services/app_assets.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/connect/connect_providers.h"
#include "app/providers/connection_controller_providers.h"
#include "features/connect/services/outlet_geo_service.h"
#include "features/connect/state/outlet_state.h"

namespace zelk {

OutletWorldMapSources outletWorldMapSources(ServiceContainer& services) {
  OutletGeoService& geo = outletGeoServiceProvider(services);
  ConnectionOutletState& outlet = connectionOutletStateProvider(services);
  MihomoControllerApi& api = mihomoControllerApiProvider(services);
  DashboardLists& lists = services.get<DashboardLists>();
  AppStorage& storage = appStorageProvider(services);

  OutletWorldMapSources s;
  s.resolve = [&geo](QString host) { return geo.resolve(std::move(host)); };
  s.resolveSource = [&geo](std::optional<int> port, bool captured) {
    return geo.resolveSource(port, captured);
  };
  s.resolveEgress = [&geo](int port) { return geo.resolveEgress(port); };
  s.recordEgress = [&geo](const QString& key, const OutletGeoPoint& point) {
    return geo.recordEgress(key, point);
  };
  s.observedEgresses = [&geo](const std::optional<QString>& key) { return geo.observedEgresses(key); };
  s.latestEgressIp = [&geo](const std::optional<QString>& key) { return geo.latestEgressIp(key); };
  s.getProxies = [&api]() { return api.getProxies(); };
  s.getConnections = [&api]() { return api.getConnections(); };
  s.sourceGeoProxyPort = [&outlet] { return outlet.sourceGeoProxyPort(); };
  s.speedTestProxyPort = [&outlet] { return outlet.speedTestProxyPort(); };
  s.activeProxyNodeIds = [&outlet] { return outlet.activeProxyNodeIds().value(); };
  s.nodes = [&lists] { return lists.nodes().value_or(std::vector<Node>{}); };
  s.writeSetting = [&storage](QString key, QString value) {
    return storage.box().put(key, std::move(value));
  };
  s.landSvgPath = appAssetPath(QStringLiteral("assets/images/world_land.svg"));
  return s;
}

OutletWorldMap* createOutletWorldMap(ServiceContainer& services, Clock& clock, QWidget* parent) {
  auto* map = new OutletWorldMap(outletWorldMapSources(services), clock, parent);
  // The listener ports and the proxy-name map live in the outlet holders.
  QObject::connect(&connectionOutletStateProvider(services), &OutletState::changed, map,
                   &OutletWorldMap::rebuild);
  return map;
}

}  // namespace zelk
