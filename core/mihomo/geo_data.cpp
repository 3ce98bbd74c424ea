#include "core/mihomo/geo_data.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/storage/secure_file_io.h"

namespace zelk {

qint64 geoDataMinimumLength(const QString& file) {
  return file.endsWith(QLatin1String(".dat")) ? 1048576 : 1;
}

QStringList shippedGeoDataRoots(const QString& programFolder) {
  const QString folder = programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder;
  if (folder.isEmpty()) return {};
  return {QDir(folder).filePath(QStringLiteral("data/app_assets/assets/mihomo"))};
}

void ensureBundledMihomoData(const QString& folder, const QStringList& roots) {
  makePrivateFolder(folder);
  const QDir dir(folder);
  for (const QString& name : kGeoDataFiles) {
    const QString target = dir.filePath(name);
    const QFileInfo info(target);
    if (info.exists() && info.size() >= geoDataMinimumLength(name)) continue;
    for (const QString& root : roots) {
      const QString shipped = QDir(root).filePath(name);
      if (!QFileInfo(shipped).isFile()) continue;
      if (QFileInfo::exists(target)) QFile::remove(target);
      QFile::copy(shipped, target);
      break;
    }
  }
}

}  // namespace zelk
