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
  auto choosing = chosen();
  const std::shared_ptr<ProxySettingsBackend> backend = co_await choosing;
  auto reading = backend->read(std::move(name));
  ProxySettingValue value = co_await reading;
  co_return value;
}

QCoro::Task<> DeferredProxySettings::write(QString name, ProxySettingValue value) {
  auto choosing2 = chosen();
  const std::shared_ptr<ProxySettingsBackend> backend = co_await choosing2;
  auto writing = backend->write(std::move(name), std::move(value));
  co_await writing;
}

QCoro::Task<> DeferredProxySettings::notify() {
  auto choosing3 = chosen();
  const std::shared_ptr<ProxySettingsBackend> backend = co_await choosing3;
  auto notifying = backend->notify();
  co_await notifying;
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
  auto choosing4 = chosen();
  const std::shared_ptr<ProxySettingsBackend> backend = co_await choosing4;
  auto capturing = backend->captureExtraState();
  nlohmann::ordered_json state = co_await capturing;
  co_return state;
}

QCoro::Task<> DeferredProxySettings::restoreExtraState(nlohmann::ordered_json savedState,
                                                       bool proxyTurnedOff) {
  auto choosing5 = chosen();
  const std::shared_ptr<ProxySettingsBackend> backend = co_await choosing5;
  auto restoringExtraState = backend->restoreExtraState(std::move(savedState), proxyTurnedOff);
  co_await restoringExtraState;
}

}  // namespace zelk
