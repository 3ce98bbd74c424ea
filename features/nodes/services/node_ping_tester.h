#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "features/nodes/models/node.h"
#include "features/nodes/services/node_probe_queue.h"
#include "features/nodes/services/node_test_results.h"

namespace zelk {

// Measures the ICMP round trip to each node's server with the system's `ping`
// command. No state beyond its two settings and the clock it waits on.
class NodePingTester {
 public:
  explicit NodePingTester(Clock& clock = Clock::system()) : m_clock(&clock) {}

  Millis timeout{3000};
  int concurrency = 24;

  // Groups of `concurrency` nodes, one group after another; every node gets
  // exactly one entry (1..60000 ms, or 0).
  QCoro::Task<NodeLatencies> test(QList<Node> nodes, NodeProgress onProgress = {}) const;

  // The latency of one host; 0 without starting anything for a blank host or
  // one that begins with "-".
  QCoro::Task<int> pingHost(QString host) const;

 private:
  Clock* m_clock;
};

// The command's arguments for `host` on this platform: "-6" first when the
// host contains ":", then one echo request and the 3 s reply limit.
QStringList pingArguments(const QString& host);

// The latency in ms read from ping output (English or Chinese), rounded up and
// clamped to 1..60000; 0 when the output holds no time.
int parsePingLatency(const QString& text);

}  // namespace zelk
