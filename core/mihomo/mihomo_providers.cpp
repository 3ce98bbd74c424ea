#include "core/mihomo/mihomo_providers.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <openssl/rand.h>

#include "core/diagnostics/connection_log.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "platform/system_proxy.h"
#include "platform/tun_guard/windows_tun_guard.h"
#include "platform/windows_system_proxy.h"

namespace zelk {

namespace {

struct SecretHolder {
  QString value = makeControllerSecret();
};

struct ApiHolder {
  std::unique_ptr<MihomoControllerApi> api;
};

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

class HostTunGuard final : public TunGuardClient {
 public:
  explicit HostTunGuard(std::shared_ptr<WindowsTunGuard> guard) : m_guard(std::move(guard)) {}
  QCoro::Task<> protectAll(QString corePath, QString device) override {
    auto done = m_guard->protectAll(corePath, device);
    co_await done;
  }
  QCoro::Task<> enable(QString corePath, QString device) override {
    auto done = m_guard->enable(corePath, device);
    co_await done;
  }
  QCoro::Task<> disable() override {
    auto done = m_guard->disable();
    co_await done;
  }
  QCoro::Task<bool> isTunReady(QString device) override {
    auto done = m_guard->isTunReady(device);
    const bool ready = co_await done;
    co_return ready;
  }

 private:
  std::shared_ptr<WindowsTunGuard> m_guard;
};

}  // namespace

std::shared_ptr<TunGuardClient> hostTunGuard(std::shared_ptr<WindowsTunGuard> guard) {
  return std::make_shared<HostTunGuard>(std::move(guard));
}

WatchProcessFn hostProcessWatcher(engine::BinaryMessenger& messenger) {
  auto channel =
      std::make_shared<engine::MethodChannel>(messenger, std::string(engine::kNetworkSharingChannel));
  return [channel](qint64 pid) -> QCoro::Task<> {
    // The host takes the id as a 32-bit integer only; process ids fit in one
    // on every system it runs on.
    if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) {
      throw std::invalid_argument("process id out of range: " + std::to_string(pid));
    }
    auto reply = channel->invokeMethod("watchProcess", engine::ChannelValue(static_cast<std::int32_t>(pid)));
    co_await reply;
  };
}

QString makeControllerSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toBase64(QByteArray::Base64UrlEncoding));
}

const QString& mihomoControllerSecretProvider(ServiceContainer& services) {
  return services.get<SecretHolder>().value;
}

MihomoControllerApi& mihomoControllerApiProvider(ServiceContainer& services) {
  if (!services.has<ApiHolder>()) {
    auto holder = std::make_unique<ApiHolder>();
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
    SystemProxy* proxy = &services.get<SystemProxy>();
    MihomoBridge::Dependencies deps;
    deps.api = &api;
    deps.killSwitch = [container, alive] { return *alive && appStorageProvider(*container).killSwitch(); };
    deps.log = [](LogLevel level, const QString& category, const QString& message) {
      ConnectionLog::instance().record(level, category, message);
    };
    deps.disableSystemProxy = [proxy]() -> QCoro::Task<> {
      auto done = proxy->disable();
      co_await done;
    };
    if (dynamic_cast<WindowsSystemProxy*>(proxy) != nullptr) {
      deps.verifySystemProxy = [proxy](bool repair) -> QCoro::Task<> {
        auto done = proxy->verifyApplied(repair);
        co_await done;
      };
    }
    deps.tunGuard = hooks.tunGuard;
    deps.watchProcess = hooks.watchProcess;
    deps.probeUrl = hooks.probeUrl;
    auto holder = std::make_unique<BridgeHolder>();
    holder->bridge = std::make_unique<MihomoBridge>(std::move(deps));
    services.set(std::move(holder));
  }
  return *services.get<BridgeHolder>().bridge;
}

std::type_index mihomoBridgeEntry() { return typeid(BridgeHolder); }

State<MihomoState>& mihomoStateProvider(ServiceContainer& services) {
  return mihomoBridgeProvider(services).state();
}

State<TrafficStats>& mihomoTrafficProvider(ServiceContainer& services) {
  return mihomoBridgeProvider(services).traffic();
}

GeoDataUpdateService& geoDataUpdateServiceProvider(ServiceContainer& services) {
  if (!services.has<GeoHolder>()) {
    GeoDataUpdateService::Options options;
    options.sources = services.get<MihomoHostHooks>().geoSources;
    if (options.sources.empty()) {
      // The download folders are settings, empty by default: then the check
      // says that no source is configured and nothing is requested.
      QStringList folders;
      for (const QString& key : GeoDataUpdateService::sourceSettingKeys()) {
        try {
          folders << appStorageProvider(services).get<QString>(key).value_or(QString());
        } catch (...) {
          // A value of another kind counts as not configured.
        }
      }
      options.sources = GeoDataUpdateService::sourcesFromFolders(folders);
    }
    AppStorage& storage = appStorageProvider(services);
    options.mixedPort = [&storage] { return storage.mihomoMixedPort(); };
    auto holder = std::make_unique<GeoHolder>();
    holder->service = std::make_unique<GeoDataUpdateService>(storage.mihomoMixedPort(), std::move(options));
    services.set(std::move(holder));
  }
  return *services.get<GeoHolder>().service;
}

}  // namespace zelk
