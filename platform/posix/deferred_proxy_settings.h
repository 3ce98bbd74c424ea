#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/base/shared_result.h"
#include "platform/proxy_settings_backend.h"

namespace zelk {

// A backend whose choice needs a helper program's answer: it is chosen at the
// first use, on the event loop, and every call goes to the chosen one from
// then on. So making the system proxy service never waits for a program.
class DeferredProxySettings final : public ProxySettingsBackend {
 public:
  using Chooser = std::function<QCoro::Task<std::shared_ptr<ProxySettingsBackend>>()>;
  explicit DeferredProxySettings(Chooser chooser);

  QCoro::Task<ProxySettingValue> read(QString name) override;
  QCoro::Task<> write(QString name, ProxySettingValue value) override;
  QCoro::Task<> notify() override;
  void beginBatch() override;
  void endBatch() override;
  QCoro::Task<nlohmann::ordered_json> captureExtraState() override;
  QCoro::Task<> restoreExtraState(nlohmann::ordered_json savedState, bool proxyTurnedOff) override;

  // The chosen backend, choosing it first when no call did yet.
  QCoro::Task<std::shared_ptr<ProxySettingsBackend>> chosen();

 private:
  Chooser m_chooser;
  std::optional<SharedResult<std::shared_ptr<ProxySettingsBackend>>> m_choice;
  std::shared_ptr<ProxySettingsBackend> m_backend;
  // Batches begun before the choice was made, begun on it once it is.
  int m_batchDepth = 0;
};

// The desktop's proxy store of this session: Plasma's, GNOME's where its store
// can be reached and its schema is installed, else one that refuses to enable.
QCoro::Task<std::shared_ptr<ProxySettingsBackend>> choosePlatformProxySettings(QString appSupportFolder);

}  // namespace zelk
