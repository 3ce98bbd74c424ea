#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "features/connect/models/outlet_geo_point.h"

namespace zelk {

// Exits that lie in one place, drawn as one marker; the first member stands
// for the region.
struct OutletMapRegion {
  std::vector<OutletGeoPoint> members;

  QStringList ips() const;
  bool containsIp(const QString& ip) const;
  bool containsLocation(const OutletGeoPoint& point) const;

  bool operator==(const OutletMapRegion&) const = default;
};

// Same country and region (where both are known), same city, and within 75 km
// (1 km without a city).
bool outletSameRegion(const OutletGeoPoint& a, const OutletGeoPoint& b);

// One point per address (the last given), in address-text order, each joined
// to the first region whose every member is in its place.
std::vector<OutletMapRegion> outletMapRegions(const std::vector<OutletGeoPoint>& points);

}  // namespace zelk
