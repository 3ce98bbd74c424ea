#include <QDir>
#include <QFileInfo>

#include "features/connections/services/process_path_rule.h"

namespace zelk::ProcessPathRule {

QString key(const QString& path) { return path; }

bool wantsIcon(const QString& trimmedPath) {
  return !trimmedPath.isEmpty() && QDir::isAbsolutePath(trimmedPath);
}

// The core reports the executable with its links resolved.
QString reportedPath(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

}  // namespace zelk::ProcessPathRule
