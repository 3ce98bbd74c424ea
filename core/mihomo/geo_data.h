#pragma once

#include <QString>
#include <QStringList>

namespace zelk {

// The geo files the core loads from its data folder.
inline const QStringList kGeoDataFiles{QStringLiteral("GeoIP.dat"), QStringLiteral("GeoSite.dat"),
                                       QStringLiteral("Country.mmdb")};

// The smallest length a real copy of `file` has: 1 MiB for ".dat", 1 byte else.
qint64 geoDataMinimumLength(const QString& file);

// Where the program ships its geo files: the asset folder next to the program
// (`programFolder`, empty: the application's own folder). The working folder is
// never consulted: anyone starting the program may have chosen it.
QStringList shippedGeoDataRoots(const QString& programFolder = {});

// Creates `folder` when missing and copies each shipped geo file in when the
// folder's copy is missing or shorter than its minimum length. A file shipped
// nowhere stays as it is. Throws FileIoError when the folder cannot be made.
void ensureBundledMihomoData(const QString& folder, const QStringList& roots);

}  // namespace zelk
