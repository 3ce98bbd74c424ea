#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "core/mihomo/mihomo_state.h"
#include "core/mihomo/traffic_stats.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"

namespace zelk {

enum class TunnelMode { systemProxy, wintun };

// "System proxy" in the current language; the TUN adapter's name ("WinTun" on
// Windows, "TUN" elsewhere) in every language.
QString displayText(TunnelMode mode);

// The read-only picture of the current connection that every status view shows.
struct DashboardVm {
  bool protectionActive = false;
  MihomoStatus status = MihomoStatus::disconnected;
  std::chrono::microseconds connectedFor{0};
  TrafficStats traffic;
  std::int64_t latencyMs = -1;
  std::int64_t todayUp = 0;
  std::int64_t todayDown = 0;
  std::int64_t monthTotal = 0;
  std::int64_t quota = 0;
  TunnelMode tunnelMode = TunnelMode::systemProxy;
  QString policyName;
  QString exitName;
  QString exitDetail = QStringLiteral("\u2014");
  QString protocolLabel = QStringLiteral("\u2014");
  QString country;
  std::optional<Node> node;
  std::optional<NodeGroup> group;
  std::optional<Node> frontProxyNode;
  QString subscriptionName;
  // Why the connection failed or is failing, in the UI language; empty while
  // nothing is wrong. It stays until the next connect or disconnect.
  QString reason;

  bool isActive() const;

  bool operator==(const DashboardVm&) const = default;
};

// Hours, minutes and seconds joined by ":", each at least two digits; hours
// are not wrapped at 24.
QString formatDuration(std::chrono::microseconds duration);

// The best positive connection latency among the group's members; -1 when
// there is no group or no member succeeded.
std::int64_t groupLatency(const std::optional<NodeGroup>& group, const std::vector<Node>& nodes);

}  // namespace zelk
