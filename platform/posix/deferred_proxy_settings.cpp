#include "platform/posix/deferred_proxy_settings.h"

namespace zelk {

DeferredProxySettings::DeferredProxySettings(Chooser chooser) : m_chooser(std::move(chooser)) {}

QCoro::Task<std::shared_ptr<ProxySettingsBackend>> DeferredProxySettings::chosen() {
  // Handed out as copies: returning a named value moves from it.
  if (m_backend) {
    std::shared_ptr<ProxySettingsBackend> ready = m_backend;
    co_return ready;
  }
  // Calls made while the choice runs share it.
  if (!m_choice) m_choice = SharedResult<std::shared_ptr<ProxySettingsBackend>>::run(m_chooser());
  const SharedResult<std::shared_ptr<ProxySettingsBackend>> choice = *m_choice;
  std::shared_ptr<ProxySettingsBackend> backend = co_await choice;
  if (!m_backend) {
    m_backend = backend;
    for (int i = 0; i < m_batchDepth; ++i) m_backend->beginBatch();
  }
  std::shared_ptr<ProxySettingsBackend> result = m_backend;
  co_return result;
}

QCoro::Task<ProxySettingValue> DeferredProxySettings::read(QString name) {
  const std::shared_ptr<ProxySettingsBackend> backend = co_await chosen();
  ProxySettingValue value = co_await backend->read(std::move(name));
  co_return value;
}

QCoro::Task<> DeferredProxySettings::write(QString name, ProxySettingValue value) {
  const std::shared_ptr<ProxySettingsBackend> backend = co_await chosen();
  co_await backend->write(std::move(name), std::move(value));
}

QCoro::Task<> DeferredProxySettings::notify() {
  const std::shared_ptr<ProxySettingsBackend> backend = co_await chosen();
  co_await backend->notify();
}

void DeferredProxySettings::beginBatch() {
  ++m_batchDepth;
  if (m_backend) m_backend->beginBatch();
}

void DeferredProxySettings::endBatch() {
  if (m_batchDepth == 0) return;
  --m_batchDepth;
  if (m_backend) m_backend->endBatch();
}

QCoro::Task<nlohmann::ordered_json> DeferredProxySettings::captureExtraState() {
  const std::shared_ptr<ProxySettingsBackend> backend = co_await chosen();
  nlohmann::ordered_json state = co_await backend->captureExtraState();
  co_return state;
}

QCoro::Task<> DeferredProxySettings::restoreExtraState(nlohmann::ordered_json savedState,
                                                       bool proxyTurnedOff) {
  const std::shared_ptr<ProxySettingsBackend> backend = co_await chosen();
  co_await backend->restoreExtraState(std::move(savedState), proxyTurnedOff);
}

}  // namespace zelk
