#pragma once

#include "core/mihomo/mihomo_bridge.h"
#include "features/connect/state/connection_seams.h"

namespace zelk {

// The connection controller's view of the one core supervisor.
class BridgeConnectionCore final : public ConnectionCore {
 public:
  explicit BridgeConnectionCore(MihomoBridge& bridge) : m_bridge(bridge) {}
  State<MihomoState>& state() override { return m_bridge.state(); }
  QCoro::Task<> start(QString configuration) override { return m_bridge.start(std::move(configuration)); }
  QCoro::Task<> restart(QString configuration) override { return m_bridge.restart(std::move(configuration)); }
  QCoro::Task<> stop() override { return m_bridge.stop(); }
  QCoro::Task<> reload(QString configuration) override {
    return m_bridge.updateConfig(std::move(configuration));
  }
  QCoro::Task<> updateProcessRules(QStringList lines) override {
    return m_bridge.updateProcessRules(std::move(lines));
  }
  std::optional<QString> runningConfiguration() const override { return m_bridge.runningConfiguration(); }
  QCoro::Task<nlohmann::ordered_json> getProxies() override { return m_bridge.getProxies(); }
  QCoro::Task<> selectProxy(QString name) override { return m_bridge.selectProxy(std::move(name)); }
  QCoro::Task<int> verifySelectedConnection() override { return m_bridge.verifySelectedConnection(); }
  QCoro::Task<> refreshProtection() override { return m_bridge.refreshProtection(); }
  int controllerPort() const override { return m_bridge.controllerPort(); }
  void setGroupTestResultCallback(GroupTestCallback callback) override {
    m_bridge.onGroupTestResults = std::move(callback);
  }

 private:
  MihomoBridge& m_bridge;
};

}  // namespace zelk
