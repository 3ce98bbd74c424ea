#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/services/nodes_service.h"

namespace zelk::bench {

// Node testers that test nothing: the benches of node screens only need the
// service to list.
class IdleNodeTestTools final : public NodeTestTools {
 public:
  QCoro::Task<NodeLatencies> ping(QList<Node>, NodeProgress) override { co_return NodeLatencies(); }
  QCoro::Task<NodeLatencies> connection(QList<Node>, QString, NodeProgress) override {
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
