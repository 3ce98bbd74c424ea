#include "app/providers/host_adapters.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "platform/system_proxy.h"
#include "platform/tun_guard/windows_tun_guard.h"
#include "platform/windows_system_proxy.h"

namespace zelk {

namespace {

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
  QCoro::Task<> grantCore(QString corePath) override {
    auto done = m_guard->grantCore(corePath);
    co_await done;
  }
  QCoro::Task<> revokeCore() override {
    auto done = m_guard->revokeCore();
    co_await done;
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

MihomoSystemProxyCalls systemProxyCalls(ServiceContainer& services) {
  SystemProxy* proxy = &services.get<SystemProxy>();
  MihomoSystemProxyCalls calls;
  calls.disable = [proxy]() -> QCoro::Task<> {
    auto done = proxy->disable();
    co_await done;
  };
  if (dynamic_cast<WindowsSystemProxy*>(proxy) != nullptr) {
    calls.verify = [proxy](bool repair) -> QCoro::Task<> {
      auto done = proxy->verifyApplied(repair);
      co_await done;
    };
  }
  return calls;
}

}  // namespace zelk
