#pragma once

#include <memory>

#include <QString>
#include <QStringList>

#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_network_share.h"
#include "features/deployment/models/deployment_server.h"
#include "features/deployment/ssh/deployment_connection.h"

namespace zelk {

// The physical network the sharing core sends its traffic through.
struct SharingNetwork {
  QString name;       // the adapter, the outgoing interface of every connection
  QString signature;  // changes with the adapter, its gateways or its addresses
  bool ipv4 = false;  // an IPv4 default route
  bool ipv6 = false;  // an IPv6 default route
  // This computer's own addresses on every interface ("a.b.c.d/32",
  // "x::y/128"), which remote devices may never reach through it.
  QStringList localAddresses;

  bool operator==(const SharingNetwork&) const = default;
};

// One running tunnel to one server.
class SharingTunnel {
 public:
  virtual ~SharingTunnel() = default;
  // The sharing core process has not exited.
  virtual bool alive() const = 0;
  // True only when a request went there and back; never fails.
  virtual SharedResult<bool> probe() = 0;
  virtual SharedResult<> stop() = 0;
};

// The sharing core cannot serve any tunnel as configured: the whole pass
// fails with this text instead of marking one server offline.
class SharingCoreRefusal : public deployment::DeploymentStateError {
 public:
  using deployment::DeploymentStateError::DeploymentStateError;
};

// Runs the sharing core processes in process mode.
class SharingRuntime {
 public:
  virtual ~SharingRuntime() = default;
  // Checks that the sharing core is there (when switching on) and tells the host.
  virtual SharedResult<> enable(bool enabled) = 0;
  virtual SharedResult<SharingNetwork> network() = 0;
  // Fails with SharingCoreRefusal once the sharing core has refused a tunnel's
  // document, until sharing is switched on again.
  virtual SharedResult<std::shared_ptr<SharingTunnel>> start(const DeploymentServer& server,
                                                             const DeploymentNetworkShare& share,
                                                             const SharingNetwork& network,
                                                             const QStringList& lanNetworks) = 0;
  // An SSH connection to the server through a fresh sharing core process.
  virtual QCoro::Task<std::shared_ptr<DeploymentConnection>> control(const DeploymentServer& server) = 0;
};

}  // namespace zelk
