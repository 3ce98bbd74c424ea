#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/cancel_token.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/mihomo/mihomo_state.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"
#include "features/policy/models/policy.h"
#include "features/process_rules/models/process_rule.h"

namespace zelk {

// What the connection controller asks of the core supervisor. The one
// MihomoBridge serves it in the application; tests script it.
class ConnectionCore {
 public:
  // (core proxy name -> delay in ms, the group's test URL), after the health
  // monitor delay-tested the running group.
  using GroupTestCallback =
      std::function<QCoro::Task<>(std::vector<std::pair<QString, int>> delays, QString url)>;

  virtual ~ConnectionCore() = default;
  virtual State<MihomoState>& state() = 0;
  virtual QCoro::Task<> start(QString configuration) = 0;
  virtual QCoro::Task<> restart(QString configuration) = 0;
  virtual QCoro::Task<> stop() = 0;
  // Hot reload of a running core with a new document; the process, the
  // controller, the traffic session and the selections stay.
  virtual QCoro::Task<> reload(QString configuration) = 0;
  // Replaces the per-application rule lines of the running document.
  virtual QCoro::Task<> updateProcessRules(QStringList lines) = 0;
  // The document the running core was last started or reloaded with.
  virtual std::optional<QString> runningConfiguration() const = 0;
  virtual QCoro::Task<nlohmann::ordered_json> getProxies() = 0;
  virtual QCoro::Task<> selectProxy(QString name) = 0;
  // Delay of the "Proxy" group in ms, -1 on failure.
  virtual QCoro::Task<int> verifySelectedConnection() = 0;
  virtual QCoro::Task<> refreshProtection() = 0;
  virtual void setGroupTestResultCallback(GroupTestCallback callback) = 0;
  // The port the last started core's controller listens on; 0 when none.
  virtual int controllerPort() const { return 0; }
};

// The node, group and subscription lists and their tests, as the controller
// uses them. The application's holders serve it; tests keep lists in memory.
// `changed` fires when a list or a selected id changes.
class ConnectionNodes : public QObject {
  Q_OBJECT
 public:
  using Latencies = std::map<std::int64_t, int>;
  using Keys = std::map<std::int64_t, QString>;

  using QObject::QObject;
  // None while the list loads (or after its load failed).
  virtual std::optional<std::vector<Node>> nodes() const = 0;
  virtual std::optional<std::vector<NodeGroup>> groups() const = 0;
  virtual std::vector<NodeSubscription> subscriptions() const = 0;
  // Complete once the list has loaded; a failed load fails them.
  virtual SharedResult<> nodesLoaded() = 0;
  virtual SharedResult<> groupsLoaded() = 0;

  virtual State<std::optional<std::int64_t>>& currentNodeId() = 0;
  virtual State<std::optional<std::int64_t>>& currentNodeGroupId() = 0;
  // A node test is running (the nodes page's, or another run's).
  virtual bool nodeTestRunning() const = 0;

  virtual SharedResult<Latencies> testGroupConnectionNodes(std::vector<std::int64_t> ids, QString url) = 0;
  // The run cancels `cancel` when it ends early: the test then stops its
  // probes and ends promptly.
  virtual SharedResult<Latencies> testConnectionNodes(std::vector<std::int64_t> ids,
                                                      std::function<void(int done, int total)> onProgress,
                                                      CancelHandle cancel) = 0;
  // An empty url means the default connection-test URL.
  virtual SharedResult<> recordConnectionTestResults(Latencies results, std::optional<Keys> keys,
                                                     QString url) = 0;
  virtual SharedResult<> refreshSubscription(std::int64_t id) = 0;

 signals:
  void changed();
};

// The routing side of a connection: the active policy and its holders, and
// the per-application rules.
struct ConnectionRouting {
  std::function<std::optional<Policy>()> activePolicy;
  State<std::optional<std::int64_t>>* activePolicyId = nullptr;
  State<std::optional<std::int64_t>>* activatingPolicyId = nullptr;
  std::function<bool()> processRoutingEnabled;
  std::function<std::vector<ProcessRule>()> processRules;
};

// Administrator rights for TUN and the kill switch.
struct ConnectionPrivilege {
  std::function<QCoro::Task<bool>()> isAdministrator;
  // Obtains the rights; fails when the prompt is refused. Windows relaunches
  // the program elevated and ends this process. Linux gives the right to the
  // core in place (see LinuxPrivilege) and returns.
  std::function<QCoro::Task<>()> restartElevated;
  // Gives the core's right back once neither TUN nor the kill switch needs it
  // (Linux); unset where the rights belong to the program for its life.
  std::function<QCoro::Task<>()> release;
  // Whether the core holds the right itself, only while a connection needs it,
  // and marks its own packets with it for the firewall guard (Linux); false
  // where the program holds the rights for its life (Windows).
  bool coreHoldsTheRight = false;
};

}  // namespace zelk
