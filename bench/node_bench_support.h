#pragma once

#include <optional>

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

}  // namespace zelk::bench
