/*
 * Builds fixed located points for the map tests from plain literals. The three Tokyo points share
 * city, country and coordinates and differ only in IP, so a test can have several exits that lie
 * on one spot and still count as distinct, because the rig matches exits by IP.
 */
#pragma once

#include "features/connect/models/outlet_geo_point.h"

namespace zelk::test {

// Located places shared by the route and world map tests.
inline OutletGeoPoint geoPlace(const char* ip, const char* city, double lat, double lon,
                               const char* country = "") {
  return {QString::fromLatin1(ip), QString::fromUtf8(city), lat, lon, QString::fromLatin1(country), {}};
}

inline const OutletGeoPoint kBerlin = geoPlace("203.0.113.1", "Berlin", 52.5, 13.4, "DE");
inline const OutletGeoPoint kSingapore = geoPlace("198.51.100.7", "Singapore", 1.35, 103.8, "SG");
inline const OutletGeoPoint kTokyoA = geoPlace("192.0.2.10", "Tokyo", 35.7, 139.7, "JP");
inline const OutletGeoPoint kTokyoB = geoPlace("192.0.2.11", "Tokyo", 35.7, 139.7, "JP");
inline const OutletGeoPoint kTokyoC = geoPlace("192.0.2.12", "Tokyo", 35.7, 139.7, "JP");
inline const OutletGeoPoint kFrankfurt = geoPlace("203.0.113.9", "Frankfurt", 50.1, 8.7, "DE");
inline const OutletGeoPoint kSydney = geoPlace("198.51.100.99", "Sydney", -33.9, 151.2, "AU");

}  // namespace zelk::test
