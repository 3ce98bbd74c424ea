#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/services/neighbour_services.h"
#include "features/deployment/models/deployment_server.h"

class QLabel;

namespace zelk {

class CompactSwitch;
class DeploymentService;

// The switch of one server card that connects the server to this computer's
// network: the device's name and the tunnel's state or error, the port to open
// in the server's cloud firewall when the sharing entry has its own, and the
// switch. It follows the sharing service and the deployment service (no
// switching while a remote operation runs); the card hands it each new record.
class SharingNodeControl : public QWidget {
  Q_OBJECT
 public:
  SharingNodeControl(app::NetworkSharingService& sharing, DeploymentService& deployments,
                     DeploymentServer server, QWidget* parent = nullptr);

  void setServer(const DeploymentServer& server);
  const DeploymentServer& server() const { return m_server; }
  CompactSwitch* toggle() const { return m_switch; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  QPointer<app::NetworkSharingService> m_sharing;
  QPointer<DeploymentService> m_deployments;
  DeploymentServer m_server;
  QLabel* m_title;
  QLabel* m_status;
  QLabel* m_firewall;
  CompactSwitch* m_switch;
};

}  // namespace zelk
