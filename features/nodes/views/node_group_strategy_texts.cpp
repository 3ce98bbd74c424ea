/*
 * Turns a node group's strategy into view text, a short label and a longer sentence, both choosing
 * their wording by the same clamped row number so that they agree even on out-of-range values.
 */
#include "features/nodes/views/node_group_strategy_texts.h"

#include "features/nodes/views/node_view_text.h"

namespace zelk {
namespace {

// By index, so a value past the last reads as the last.
int strategyRow(NodeGroupStrategy strategy) { return qBound(0, int(strategy), 2); }

}  // namespace

// Rows 0 and 1 have their own cases and the default takes row 2: a value of 7 is clamped to 2 and
// reads as load balance, while -1 becomes 0 and reads as lowest latency.
QString nodeGroupStrategyLabel(const QObject* context, NodeGroupStrategy strategy) {
  switch (strategyRow(strategy)) {
    case 0:
      return QStringLiteral("\u26A1 ") + nodeText(context, "Lowest latency", "最快延迟");
    case 1:
      return QStringLiteral("\U0001F4E6 ") + nodeText(context, "Fallback", "主备切换");
    default:
      return QStringLiteral("\u2696\uFE0F ") + nodeText(context, "Load balance", "负载均衡");
  }
}

QString nodeGroupStrategyDescription(const QObject* context, NodeGroupStrategy strategy) {
  switch (strategyRow(strategy)) {
    case 0:
      return nodeText(context, "Test periodically and switch to the lowest-latency node",
                      "定期测速，自动切换到延迟最低的节点");
    case 1:
      return nodeText(context, "Switch to backup nodes in order when the primary is unavailable",
                      "主节点不可用时按顺序切换备用节点");
    default:
      return nodeText(context, "Distribute connections across multiple nodes",
                      "同时使用多个节点，按连接分流");
  }
}

}  // namespace zelk
