#include "features/connect/models/outlet_map_region.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include <QRegularExpression>

namespace zelk {

namespace {

bool differentCode(const QString& a, const QString& b) {
  const QString left = a.trimmed().toUpper();
  const QString right = b.trimmed().toUpper();
  return !left.isEmpty() && !right.isEmpty() && left != right;
}

QString normalisedCity(const QString& city) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  return city.trimmed().toLower().replace(blanks, QStringLiteral(" "));
}

double distanceKm(const OutletGeoPoint& a, const OutletGeoPoint& b) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double lat1 = a.latitude * kRad;
  const double lat2 = b.latitude * kRad;
  const double dLat = (b.latitude - a.latitude) * kRad;
  const double dLon = (b.longitude - a.longitude) * kRad;
  const double s1 = std::sin(dLat / 2);
  const double s2 = std::sin(dLon / 2);
  const double h = std::clamp(s1 * s1 + std::cos(lat1) * std::cos(lat2) * s2 * s2, 0.0, 1.0);
  return 12742.0 * std::asin(std::sqrt(h));
}

}  // namespace

bool outletSameRegion(const OutletGeoPoint& a, const OutletGeoPoint& b) {
  if (differentCode(a.countryCode, b.countryCode)) return false;
  if (differentCode(a.regionCode, b.regionCode)) return false;
  const QString cityA = normalisedCity(a.city);
  if (cityA != normalisedCity(b.city)) return false;
  const double limit = cityA.isEmpty() ? 1.0 : 75.0;
  return distanceKm(a, b) <= limit;
}

QStringList OutletMapRegion::ips() const {
  QStringList out;
  for (const OutletGeoPoint& p : members) out.append(p.ip);
  return out;
}

bool OutletMapRegion::containsIp(const QString& ip) const {
  return std::any_of(members.begin(), members.end(), [&ip](const OutletGeoPoint& p) { return p.ip == ip; });
}

bool OutletMapRegion::containsLocation(const OutletGeoPoint& point) const {
  return std::all_of(members.begin(), members.end(),
                     [&point](const OutletGeoPoint& m) { return outletSameRegion(m, point); });
}

std::vector<OutletMapRegion> outletMapRegions(const std::vector<OutletGeoPoint>& points) {
  // QString's operator< compares UTF-16 code units, as the order asks.
  std::map<QString, OutletGeoPoint> byIp;
  for (const OutletGeoPoint& p : points) byIp[p.ip] = p;
  std::vector<OutletMapRegion> regions;
  for (const auto& [ip, point] : byIp) {
    auto home = std::find_if(regions.begin(), regions.end(),
                             [&point](const OutletMapRegion& r) { return r.containsLocation(point); });
    if (home != regions.end()) {
      home->members.push_back(point);
    } else {
      regions.push_back(OutletMapRegion{{point}});
    }
  }
  return regions;
}

}  // namespace zelk
