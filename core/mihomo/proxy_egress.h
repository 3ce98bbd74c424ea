#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/mihomo/mihomo_controller_api.h"

namespace zelk {

// Where traffic of the selected group leaves: the chain of choices from the
// group down to the final outbound, and the first automatic group on the way.
struct ProxyEgressTarget {
  QString selectedGroup;
  QString probeUrl;
  QString chainKey;
  std::optional<QString> automaticGroup;
  QStringList members;
  QString finalOutbound;

  // `selections` must not be empty; its first group starts the walk.
  static ProxyEgressTarget resolve(const nlohmann::ordered_json& configuration,
                                   const std::vector<std::pair<QString, QString>>& selections,
                                   const nlohmann::ordered_json& proxies, const QString& defaultProbeUrl);
};

// Passive egress evidence: a growing download counter of the final outbound in
// two samples of one core session, on one chain, at most `window` apart.
class ProxyTrafficActivity {
 public:
  bool observe(const nlohmann::ordered_json& snapshot, const ProxyEgressTarget& target, Millis now, Millis window);
  void clear();

 private:
  std::optional<QString> m_session;
  std::optional<QString> m_chainKey;
  std::int64_t m_download = 0;
  std::optional<Millis> m_at;
};

using GroupResultsFn = std::function<QCoro::Task<>(GroupDelays, QString url)>;

// Active egress test through the selected group; true when traffic got through.
QCoro::Task<bool> checkProxyEgress(MihomoControllerApi& api, ProxyEgressTarget target, std::function<bool()> current,
                                   GroupResultsFn onGroupTestResults);

}  // namespace zelk
