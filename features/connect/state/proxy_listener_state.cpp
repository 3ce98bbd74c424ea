#include "features/connect/state/proxy_listener_state.h"

#include "core/base/error_text.h"
#include "core/storage/app_storage.h"
#include "core/storage/box.h"
#include "core/storage/storage_providers.h"

namespace zelk {

namespace {
constexpr const char* kListenerKey = "proxy_listeners_v1";
constexpr const char* kMixedPortKey = "mihomo_mixed_port";
}  // namespace

ProxyListenerSettingsHolder::ProxyListenerSettingsHolder(AppStorage& storage, QObject* parent)
    : StateNotifier(parent), m_storage(storage), m_value(decode(storage)) {
  m_watch = std::make_unique<BoxWatch>(m_storage.box().watch([this](const BoxChange& change) {
    const std::string& key = change.key.text();
    if (key != kListenerKey && key != kMixedPortKey) return;
    m_value = decode(m_storage);
    emit changed();
  }));
}

ProxyListenerSettingsHolder::~ProxyListenerSettingsHolder() = default;

ProxyListenerSettingsValue ProxyListenerSettingsHolder::decode(const AppStorage& storage) {
  try {
    return ProxyListenerSettingsValue::data(storage.proxyListeners());
  } catch (...) {
    return ProxyListenerSettingsValue::error(errorText(std::current_exception()));
  }
}

ProxyListenerState::ProxyListenerState(AppStorage& storage, QObject* parent)
    : QObject(parent),
      m_settings(storage),
      m_loader([]() -> QCoro::Task<std::vector<LanProxyAddress>> { return LanProxyAddress::load(); }),
      m_bindingCheck([](QString address, int port) -> QCoro::Task<> {
        return LanProxyAddress::checkBinding(address, port);
      }) {}

ProxyListenerState::~ProxyListenerState() { *m_alive = false; }

void ProxyListenerState::setAddressLoader(AddressLoader loader) {
  m_loader = std::move(loader);
  if (m_addressesStarted) invalidateAddresses();
}

State<LanProxyAddressesValue>& ProxyListenerState::addresses() {
  if (!m_addressesStarted) {
    m_addressesStarted = true;
    QCoro::Task<> loading = loadAddresses(++m_addressGeneration);
    SharedResult<>::run(std::move(loading));
  }
  return m_addresses;
}

void ProxyListenerState::invalidateAddresses() {
  m_addressesStarted = true;
  m_addresses.set(LanProxyAddressesValue::loading());
  QCoro::Task<> loading = loadAddresses(++m_addressGeneration);
  SharedResult<>::run(std::move(loading));
}

QCoro::Task<> ProxyListenerState::loadAddresses(std::uint64_t generation) {
  const auto alive = m_alive;
  const AddressLoader loader = m_loader;
  LanProxyAddressesValue next = LanProxyAddressesValue::loading();
  try {
    QCoro::Task<std::vector<LanProxyAddress>> listing = loader();
    std::vector<LanProxyAddress> found = co_await listing;
    next = LanProxyAddressesValue::data(std::move(found));
  } catch (...) {
    next = LanProxyAddressesValue::error(errorText(std::current_exception()));
  }
  // A later listing supersedes this one.
  if (!*alive || generation != m_addressGeneration) co_return;
  m_addresses.set(std::move(next));
}

ProxyListenerState& proxyListenerStateProvider(ServiceContainer& services) {
  if (!services.has<ProxyListenerState>()) {
    services.set(std::make_unique<ProxyListenerState>(appStorageProvider(services)));
  }
  return services.get<ProxyListenerState>();
}

ProxyListenerSettingsHolder& proxyListenerSettingsProvider(ServiceContainer& services) {
  return proxyListenerStateProvider(services).settings();
}

State<bool>& proxyListenerUpdatingProvider(ServiceContainer& services) {
  return proxyListenerStateProvider(services).updating();
}

const ProxyListenerState::AddressLoader& lanProxyAddressLoaderProvider(ServiceContainer& services) {
  return proxyListenerStateProvider(services).addressLoader();
}

State<LanProxyAddressesValue>& lanProxyAddressesProvider(ServiceContainer& services) {
  return proxyListenerStateProvider(services).addresses();
}

const ProxyListenerState::BindingCheck& lanProxyBindingCheckProvider(ServiceContainer& services) {
  return proxyListenerStateProvider(services).bindingCheck();
}

}  // namespace zelk
