/*
 * Creates the controller client, the supervisor and the geo data updater on first request and
 * keeps them in the ServiceContainer, so later calls return the same objects. Each sits in a
 * holder type known only here, which doubles as its container key and disposes of it where needed.
 * Asking for the supervisor also creates the client, which takes the secret and the port from the
 * same container. Host hooks must be in place before that first request, because they are copied
 * then.
 */
#include "core/mihomo/mihomo_providers.h"

#include <stdexcept>
#include <string>

#include <openssl/rand.h>

#include "core/diagnostics/connection_log.h"
#include "core/mihomo/core_program.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"

namespace zelk {

namespace {

// The secret is drawn when the holder is constructed and stays the same for that holder's life.
struct SecretHolder {
  QString value = makeControllerSecret();
};

struct ApiHolder {
  std::unique_ptr<MihomoControllerApi> api;
};

// A destructor cannot await, so the disposal is started and its result is not waited for.
struct BridgeHolder {
  std::unique_ptr<MihomoBridge> bridge;
  ~BridgeHolder() {
    // Disposing ends monitoring and the traffic stream; the core itself was
    // stopped by the shut-down step before the container goes.
    if (bridge) SharedResult<>::run(bridge->dispose());
  }
};

struct GeoHolder {
  std::unique_ptr<GeoDataUpdateService> service;
  ~GeoHolder() {
    if (service) service->dispose();
  }
};

}  // namespace

QString makeControllerSecret() {
  unsigned char bytes[32];
  // Any result but 1 means the bytes are not random enough to use, so no secret is made from them.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  // The length is passed because a random byte may be zero. Base64 text is plain ASCII, so Latin-1
  // converts it without loss.
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toBase64(QByteArray::Base64UrlEncoding));
}

const QString& mihomoControllerSecretProvider(ServiceContainer& services) {
  return services.get<SecretHolder>().value;
}

MihomoControllerApi& mihomoControllerApiProvider(ServiceContainer& services) {
  if (!services.has<ApiHolder>()) {
    auto holder = std::make_unique<ApiHolder>();
    // The port setting is read once, here; a later port reaches the client through setPort(). The
    // holder is stored only when complete, so a throw leaves no empty entry and the next call
    // tries again.
    holder->api = std::make_unique<MihomoControllerApi>(appStorageProvider(services).mihomoApiPort(),
                                                        mihomoControllerSecretProvider(services));
    services.set(std::move(holder));
  }
  return *services.get<ApiHolder>().api;
}

MihomoBridge& mihomoBridgeProvider(ServiceContainer& services) {
  if (!services.has<BridgeHolder>()) {
    MihomoControllerApi& api = mihomoControllerApiProvider(services);
    const MihomoHostHooks& hooks = services.get<MihomoHostHooks>();
    ServiceContainer* container = &services;
    auto alive = services.liveness();
    MihomoSystemProxyCalls proxyCalls;
    // The hook must not ask for the supervisor itself: it is not stored yet, and the call would
    // come back here without end.
    if (hooks.systemProxy) proxyCalls = hooks.systemProxy(services);
    MihomoBridge::Dependencies deps;
    deps.api = &api;
    // The setting is read at each call. The flag is tested first because the supervisor may
    // outlive the container; the answer is then false and the container is not touched.
    deps.killSwitch = [container, alive] { return *alive && appStorageProvider(*container).killSwitch(); };
    deps.log = [](LogLevel level, const QString& category, const QString& message) {
      ConnectionLog::instance().record(level, category, message);
    };
    deps.disableSystemProxy = std::move(proxyCalls.disable);
    deps.verifySystemProxy = std::move(proxyCalls.verify);
    deps.tunGuard = hooks.tunGuard;
    deps.watchProcess = hooks.watchProcess;
    deps.probeUrl = hooks.probeUrl;
    deps.runtime.rightMissing = coreRightMissing;
    auto holder = std::make_unique<BridgeHolder>();
    holder->bridge = std::make_unique<MihomoBridge>(std::move(deps));
    services.set(std::move(holder));
  }
  return *services.get<BridgeHolder>().bridge;
}

// Code elsewhere cannot name BridgeHolder, so it gets the key as a type index.
std::type_index mihomoBridgeEntry() { return typeid(BridgeHolder); }

// The first call creates the whole supervisor; the reference is good only as long as that lives.
State<MihomoState>& mihomoStateProvider(ServiceContainer& services) {
  return mihomoBridgeProvider(services).state();
}

TrafficRateState& mihomoTrafficProvider(ServiceContainer& services) {
  return mihomoBridgeProvider(services).traffic();
}

GeoDataUpdateService& geoDataUpdateServiceProvider(ServiceContainer& services) {
  if (!services.has<GeoHolder>()) {
    GeoDataUpdateService::Options options;
    // Sources from the host take precedence; the settings are read only when it gave none.
    options.sources = services.get<MihomoHostHooks>().geoSources;
    if (options.sources.empty()) {
      // The download folders are settings with shipped defaults; emptied, the
      // check says that no source is configured and nothing is requested.
      QStringList folders;
      for (const QString& key : GeoDataUpdateService::sourceSettingKeys()) {
        try {
          // Each key has its own try, so one unusable value does not cost the others; it simply
          // adds no folder.
          folders << appStorageProvider(services).configuredText(key);
        } catch (...) {
          // A value of another kind counts as not configured.
        }
      }
      options.sources = GeoDataUpdateService::sourcesFromFolders(folders);
    }
    AppStorage& storage = appStorageProvider(services);
    // Reads the setting anew at each call, while the constructor below gets the present port. The
    // storage is captured by reference and must outlive the service.
    options.mixedPort = [&storage] { return storage.mihomoMixedPort(); };
    auto holder = std::make_unique<GeoHolder>();
    holder->service = std::make_unique<GeoDataUpdateService>(storage.mihomoMixedPort(), std::move(options));
    services.set(std::move(holder));
  }
  return *services.get<GeoHolder>().service;
}

}  // namespace zelk
