#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/base/cancel_token.h"
#include "core/base/clock.h"
#include "features/nodes/models/node.h"
#include "features/nodes/services/node_probe_plan.h"
#include "features/nodes/services/node_test_results.h"
#include "free_subscriptions/ip_browser/node_ip_browser.h"

namespace zelk {

class ProbeHttpClient;

// The real connection test: for every batch of nodes a short-lived probe copy
// of the proxy core holding only those nodes, asked through its controller for
// one delay test per node, then removed with its folder. Made afresh for each
// request and kept alive by the caller until the awaited call has ended.
class NodeConnectivityTester {
 public:
  NodeConnectivityTester(std::optional<QString> executablePath, QString url, Clock& clock = Clock::system());

  std::optional<QString> executablePath;
  QString url;
  Millis timeout{8000};
  int concurrency = 10;
  int batchSize = 50;
  // Once cancelled, no further probe core starts, the running one and its
  // delay requests end at once, and test() returns what it had measured.
  CancelHandle cancel;

  // Every node id handed in gets exactly one entry, unless the test was
  // cancelled: then only those measured before the cancel. Fails with
  // MihomoUnavailableException when the core executable is missing (an empty
  // list never looks at it); a core that does not start costs halving, and a
  // lone node that keeps its core from starting ends with 0.
  QCoro::Task<NodeLatencies> test(QList<Node> nodes, NodeProgress onProgress = {});

  // The IP type, risk score and source of the node's exit address, or none.
  // Answers none at once while no IP browser is installed. Only a failure to
  // reserve a port or to create the probe folder is passed on.
  QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node node);

  // One probe core for `batch`, without recovery: a core that does not come
  // up fails with MihomoStartException carrying its last 30 output lines, or
  // its exit code, or the last readiness error.
  QCoro::Task<NodeLatencies> testBatch(QString executable, QList<Node> batch, NodeProgress onProgress);

 private:
  QCoro::Task<NodeLatencies> testRecovering(QString executable, QList<Node> batch, NodeProgress onProgress);
  QCoro::Task<int> testProxy(ProbeHttpClient& client, quint16 controllerPort, QString proxyName);
  QCoro::Task<> measureOne(ProbeHttpClient& client, quint16 controllerPort,
                           std::pair<std::int64_t, QString> entry, NodeLatencies& result,
                           NodeProgress onProgress);

  Clock* m_clock;
};

// A loopback TCP port the system chose and that is free again on return; 0
// when none could be bound.
quint16 reserveProbePort();

// The latency in a delay answer: a 200 whose body is an object with a positive
// number "delay" (truncated); anything else is 0.
int parseNodeDelayAnswer(int status, const QByteArray& body);

// One delay test through a probe core's controller; any failure is 0. The
// request's limits: opening `timeout`, the answer `timeout` + 1 s, its body `timeout`.
QCoro::Task<int> probeNodeDelay(ProbeHttpClient& client, quint16 controllerPort, QString proxyName,
                                QString url, Millis timeout, Clock& clock);

}  // namespace zelk
