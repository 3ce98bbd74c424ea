#include "core/storage/storage_providers.h"

#include "core/storage/box_store.h"

namespace zelk {

namespace {

template <typename T, typename Make>
T& provide(ServiceContainer& services, Make make) {
  if (services.has<T>()) return services.get<T>();
  return services.set(make());
}

}  // namespace

AppStorage& appStorageProvider(ServiceContainer& services) {
  return provide<AppStorage>(services, [] {
    return std::make_unique<AppStorage>(BoxStore::instance().box(QStringLiteral("settings")));
  });
}

NodesCache& nodesCacheProvider(ServiceContainer& services) {
  return provide<NodesCache>(services, [] {
    return std::make_unique<NodesCache>(BoxStore::instance().box(QStringLiteral("nodes_cache")));
  });
}

ProcessRulesCache& processRulesCacheProvider(ServiceContainer& services) {
  return provide<ProcessRulesCache>(services, [] {
    return std::make_unique<ProcessRulesCache>(BoxStore::instance().box(QStringLiteral("process_rules")));
  });
}

}  // namespace zelk
