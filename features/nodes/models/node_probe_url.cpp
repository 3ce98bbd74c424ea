#include "features/nodes/models/node_probe_url.h"

namespace zelk {

QString defaultNodeProbeUrl() { return QStringLiteral("https://cp.cloudflare.com/generate_204"); }

QString formerDefaultNodeProbeUrl() { return QStringLiteral("https://www.gstatic.com/generate_204"); }

QString migrateDefaultNodeProbeUrl(const std::optional<QString>& url) {
  if (!url || *url == formerDefaultNodeProbeUrl()) return defaultNodeProbeUrl();
  return *url;
}

}  // namespace zelk
