#include "features/network_sharing/services/deployment_sharing_adapter.h"

#include <stdexcept>

namespace zelk {

DeploymentSharingAdapter::DeploymentSharingAdapter(DeploymentService& service, QObject* parent)
    : SharingDeployments(parent), m_service(service) {
  connect(&m_service, &DeploymentService::changed, this, &SharingDeployments::changed);
  // A step of an operation changes one record (its sharing entries among
  // others); its log lines concern sharing in nothing.
  connect(&m_service, &DeploymentService::serverChanged, this, &SharingDeployments::changed);
}

std::optional<DeploymentServer> DeploymentSharingAdapter::server(const QString& id) const {
  for (const DeploymentServer& server : m_service.servers()) {
    if (server.id == id) return server;
  }
  return std::nullopt;
}

void DeploymentSharingAdapter::setConnectionOpener(SharingConnectionOpener opener) {
  if (!opener) {
    m_service.setConnectionOpener({});
    return;
  }
  m_service.setConnectionOpener([opener](DeploymentServer server) { return opener(server); });
}

void DeploymentSharingAdapter::setSharingPredicate(SharingPredicate predicate) {
  m_service.setSharingPredicate(std::move(predicate));
}

SharedResult<DeploymentNetworkShare> DeploymentSharingAdapter::prepareSharing(const QString& serverId,
                                                                              const QString& deviceId,
                                                                              const QString& deviceName,
                                                                              const QString& uuid) {
  return m_service.prepareSharing(serverId, deviceId, deviceName, uuid);
}

}  // namespace zelk
