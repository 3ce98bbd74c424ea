#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/services/nodes_service.h"

namespace zelk::bench {

// Node testers that test nothing: the benches of node screens only need the
// service to list.
class IdleNodeTestTools final : public NodeTestTools {
 public:
  QCoro::Task<NodeLatencies> ping(QList<Node>, NodeProgress) override { co_return NodeLatencies(); }
  QCoro::Task<NodeLatencies> connection(QList<Node>, QString, NodeProgress, CancelHandle) override {
    co_return NodeLatencies();
  }
  QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node) override {
    co_return std::optional<NodeIPBrowserResult>();
  }
  QCoro::Task<QString> resolveCountry(QString, QString) override { co_return QString(); }
};

// Runs the event loop until `result` is done; its value (or its error, thrown).
template <typename T>
T waitResult(const SharedResult<T>& result) {
  while (!result.isDone())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  return result.get();
}
inline void waitResult(const SharedResult<>& result) {
  while (!result.isDone())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  result.get();
}

// Node i of a large list: varied names, countries (one in twelve none) and
// latencies (some untested, some failed).
inline Node benchNode(int i) {
  const char* countries[] = {"US", "JP", "DE", "SG", "HK", "GB", "FR", "KR", "", "CA", "AU", "NL"};
  Node node;
  node.id = i + 1;
  node.name = QStringLiteral("Node %1 · %2").arg(i).arg(QString(i % 30, QLatin1Char('x')));
  node.protocol = NodeProtocol::socks5;
  node.country = QString::fromUtf8(countries[i % 12]);
  node.server = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
  node.port = 1080;
  node.link = QStringLiteral("socks5://%1:1080#n%2").arg(node.server).arg(i);
  node.latencyMs = (i * 29) % 500 - 1;
  node.pingLatencyMs = (i * 13) % 400 - 1;
  return node;
}

// The stored record of subscription `id` ("Subscription <index>") listing `ids`.
inline nlohmann::ordered_json benchSubscriptionRecord(int id, int index,
                                                      const std::vector<std::int64_t>& ids) {
  return nlohmann::ordered_json{{"id", id},
                                {"name", QStringLiteral("Subscription %1").arg(index).toStdString()},
                                {"url", QStringLiteral("http://127.0.0.1:9/s%1").arg(index).toStdString()},
                                {"auto_update_interval", 21600},
                                {"node_ids", ids},
                                {"updated_at", "2026-03-07T01:05:00Z"}};
}

}  // namespace zelk::bench
