#include "features/connections/services/process_path_rule.h"

namespace zelk::ProcessPathRule {

QString key(const QString& path) {
  QString key = path.toLower();
  key.replace(QLatin1Char('/'), QLatin1Char('\\'));
  return key;
}

bool wantsIcon(const QString& trimmedPath) { return trimmedPath.toLower().endsWith(QLatin1String(".exe")); }

QString reportedPath(const QString& /*path*/) { return {}; }

}  // namespace zelk::ProcessPathRule
