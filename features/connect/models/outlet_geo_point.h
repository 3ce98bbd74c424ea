#pragma once

#include <QString>

namespace zelk {

// A located address: its canonical text, the place and the coordinates in degrees.
struct OutletGeoPoint {
  QString ip;
  QString city;
  double latitude = 0;
  double longitude = 0;
  QString countryCode;
  QString regionCode;

  bool operator==(const OutletGeoPoint&) const = default;
};

}  // namespace zelk
