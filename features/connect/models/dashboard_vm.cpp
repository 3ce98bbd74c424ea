#include "features/connect/models/dashboard_vm.h"

#include <unordered_set>

#include "core/api/platform_words.h"
#include "core/i18n/app_i18n.h"

namespace zelk {

QString displayText(TunnelMode mode) {
  if (mode == TunnelMode::wintun) return QString::fromLatin1(kTunDeviceName);
  return AppI18n::pickCurrent(QStringLiteral("System proxy"), QString::fromUtf8("系统代理"));
}

bool DashboardVm::isActive() const {
  return status == MihomoStatus::connected || status == MihomoStatus::connecting ||
         status == MihomoStatus::recovering;
}

QString formatDuration(std::chrono::microseconds duration) {
  const std::int64_t m = duration.count();
  const std::int64_t hours = m / 3'600'000'000;
  const std::int64_t minutes = m / 60'000'000 - hours * 60;
  const std::int64_t seconds = m / 1'000'000 - (m / 60'000'000) * 60;
  const auto pad = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  return pad(hours) + QLatin1Char(':') + pad(minutes) + QLatin1Char(':') + pad(seconds);
}

std::int64_t groupLatency(const std::optional<NodeGroup>& group, const std::vector<Node>& nodes) {
  if (!group) return -1;
  const std::unordered_set<std::int64_t> ids(group->nodeIds.begin(), group->nodeIds.end());
  std::int64_t best = -1;
  for (const Node& node : nodes) {
    if (node.latencyMs <= 0 || !ids.contains(node.id)) continue;
    if (best < 0 || node.latencyMs < best) best = node.latencyMs;
  }
  return best;
}

}  // namespace zelk
