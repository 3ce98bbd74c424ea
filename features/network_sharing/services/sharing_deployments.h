#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_network_share.h"
#include "features/deployment/models/deployment_server.h"
#include "features/deployment/ssh/deployment_connection.h"

namespace zelk {

// Opens a connection to a server for a remote operation.
using SharingConnectionOpener =
    std::function<QCoro::Task<std::shared_ptr<DeploymentConnection>>(const DeploymentServer& server)>;
// May a link of the server leave through the device now?
using SharingPredicate = std::function<bool(const QString& serverId, const QString& deviceId)>;

// What network sharing needs of the deployment service: its server list, the
// two hooks sharing installs into it, and the preparation of this device's
// sharing entry on a server.
class SharingDeployments : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual bool loading() const = 0;
  virtual bool loadFailed() const = 0;
  virtual std::vector<DeploymentServer> servers() const = 0;
  virtual std::optional<DeploymentServer> server(const QString& id) const = 0;
  // Set while sharing is on: every remote operation reaches its server
  // through it. An empty function clears it.
  virtual void setConnectionOpener(SharingConnectionOpener opener) = 0;
  virtual void setSharingPredicate(SharingPredicate predicate) = 0;
  // Creates or checks this device's sharing entry on the server and stores it
  // in the server record.
  virtual SharedResult<DeploymentNetworkShare> prepareSharing(const QString& serverId,
                                                              const QString& deviceId,
                                                              const QString& deviceName,
                                                              const QString& uuid) = 0;
 signals:
  // The server list, or its loading state, changed.
  void changed();
};

}  // namespace zelk
