#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/service_container.h"
#include "core/base/state.h"
#include "core/mihomo/lan_proxy_address.h"
#include "core/mihomo/proxy_listener_settings.h"

namespace zelk {

class AppStorage;
class BoxWatch;

using ProxyListenerSettingsValue = AsyncValue<ProxyListenerSettings>;
using LanProxyAddressesValue = AsyncValue<std::vector<LanProxyAddress>>;

// The stored listener settings as they are now: decoded afresh from the box
// whenever "proxy_listeners_v1" or "mihomo_mixed_port" changes (the port is
// shown next to every address). A stored value of the wrong kind is an error
// value, never a crash. `changed` fires on every such change, also when the
// decoded settings stay the same, so views showing the port rebuild.
class ProxyListenerSettingsHolder final : public StateNotifier {
  Q_OBJECT
 public:
  explicit ProxyListenerSettingsHolder(AppStorage& storage, QObject* parent = nullptr);
  ~ProxyListenerSettingsHolder() override;

  const ProxyListenerSettingsValue& value() const { return m_value; }

  // The settings decoded straight from the box, as a value.
  static ProxyListenerSettingsValue decode(const AppStorage& storage);

 private:
  AppStorage& m_storage;
  ProxyListenerSettingsValue m_value;
  std::unique_ptr<BoxWatch> m_watch;
};

// The holders of the LAN listener choice: the stored settings, the busy flag
// of a running listener change, the replaceable address source with its
// listing, and the replaceable bind test.
class ProxyListenerState final : public QObject {
  Q_OBJECT
 public:
  using AddressLoader = std::function<QCoro::Task<std::vector<LanProxyAddress>>()>;
  using BindingCheck = std::function<QCoro::Task<>(QString address, int port)>;

  explicit ProxyListenerState(AppStorage& storage, QObject* parent = nullptr);
  ~ProxyListenerState() override;

  ProxyListenerSettingsHolder& settings() { return m_settings; }
  State<bool>& updating() { return m_updating; }

  // The function that lists the addresses (LanProxyAddress::load unless replaced).
  const AddressLoader& addressLoader() const { return m_loader; }
  void setAddressLoader(AddressLoader loader);

  // The listing, started on first read; `invalidateAddresses` lists again.
  State<LanProxyAddressesValue>& addresses();
  void invalidateAddresses();

  // The bind test (LanProxyAddress::checkBinding unless replaced).
  const BindingCheck& bindingCheck() const { return m_bindingCheck; }
  void setBindingCheck(BindingCheck check) { m_bindingCheck = std::move(check); }

 private:
  QCoro::Task<> loadAddresses(std::uint64_t generation);

  ProxyListenerSettingsHolder m_settings;
  State<bool> m_updating{false};
  AddressLoader m_loader;
  BindingCheck m_bindingCheck;
  State<LanProxyAddressesValue> m_addresses{LanProxyAddressesValue::loading()};
  bool m_addressesStarted = false;
  std::uint64_t m_addressGeneration = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The container's one set of listener holders, made on first use over the
// settings box; a test may set its own ProxyListenerState first.
ProxyListenerState& proxyListenerStateProvider(ServiceContainer& services);
ProxyListenerSettingsHolder& proxyListenerSettingsProvider(ServiceContainer& services);
State<bool>& proxyListenerUpdatingProvider(ServiceContainer& services);
const ProxyListenerState::AddressLoader& lanProxyAddressLoaderProvider(ServiceContainer& services);
State<LanProxyAddressesValue>& lanProxyAddressesProvider(ServiceContainer& services);
const ProxyListenerState::BindingCheck& lanProxyBindingCheckProvider(ServiceContainer& services);

}  // namespace zelk
