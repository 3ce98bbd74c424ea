#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"

namespace zelk {

// What the connection controller publishes about the current outlet and the
// running core's two extra loopback listeners (speed test: leaves through the
// outlet; source location: leaves directly). `changed` fires on any change.
class OutletState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual std::optional<Node> currentNode() const = 0;
  virtual std::optional<NodeGroup> currentNodeGroup() const = 0;
  virtual std::optional<Node> currentFrontProxyNode() const = 0;
  virtual std::optional<NodeSubscription> currentSubscription() const = 0;
  virtual std::optional<int> speedTestProxyPort() const = 0;
  virtual std::optional<int> sourceGeoProxyPort() const = 0;
  // The name of the single node that did not answer the check made through
  // the core after connecting; none when it answered or no check ran.
  virtual std::optional<QString> unansweredNode() const { return std::nullopt; }
  // Why the last subscription run failed, until the next run or its cancel.
  virtual std::optional<QString> subscriptionFailure() const { return std::nullopt; }
 signals:
  void changed();
};

// The lists the dashboard reads besides the outlet: the node list (none while
// it loads) and the active routing policy's name (none without one).
class DashboardLists : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual std::optional<std::vector<Node>> nodes() const = 0;
  virtual std::optional<QString> activePolicyName() const = 0;
 signals:
  void changed();
};

// The subscription the connection uses now, or none; follows the selection
// and the subscription list.
class CurrentSubscriptionSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual std::optional<NodeSubscription> value() const = 0;
 signals:
  void changed();
};

}  // namespace zelk
