#pragma once

#include "features/deployment/services/deployment_service.h"
#include "features/network_sharing/services/sharing_deployments.h"

namespace zelk {

// The deployment service seen from network sharing.
class DeploymentSharingAdapter final : public SharingDeployments {
  Q_OBJECT
 public:
  explicit DeploymentSharingAdapter(DeploymentService& service, QObject* parent = nullptr);

  bool loading() const override { return m_service.loading(); }
  bool loadFailed() const override { return m_service.loadError().has_value(); }
  std::vector<DeploymentServer> servers() const override { return m_service.servers(); }
  std::optional<DeploymentServer> server(const QString& id) const override;
  void setConnectionOpener(SharingConnectionOpener opener) override;
  void setSharingPredicate(SharingPredicate predicate) override;
  SharedResult<DeploymentNetworkShare> prepareSharing(const QString& serverId, const QString& deviceId,
                                                      const QString& deviceName,
                                                      const QString& uuid) override;

 private:
  DeploymentService& m_service;
};

}  // namespace zelk
