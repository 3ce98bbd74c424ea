#include "ui/services/app_assets.h"

namespace zelk {

namespace {
QString& assetFolder() {
  static QString folder;
  return folder;
}
}  // namespace

void setAppAssetFolder(const QString& folder) { assetFolder() = folder; }

QString appAssetPath(const QString& relative) {
  if (assetFolder().isEmpty()) return {};
  return assetFolder() + QLatin1Char('/') + relative;
}

}  // namespace zelk
