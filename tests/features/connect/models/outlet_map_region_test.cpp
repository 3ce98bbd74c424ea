#include <cmath>

#include <gtest/gtest.h>

#include "features/connect/models/outlet_map_region.h"

namespace zelk {
namespace {

// A point `km` kilometres north of 35°N 139°E (one degree of latitude is
// 6371 × π / 180 km on the sphere the test uses).
OutletGeoPoint at(QString ip, double km, QString city = {}, QString country = {}, QString region = {}) {
  const double degrees = km / (6371.0 * M_PI / 180.0);
  return OutletGeoPoint{std::move(ip), std::move(city),    35.0 + degrees,
                        139.0,         std::move(country), std::move(region)};
}

TEST(OutletSameRegionTest, CodesCitiesAndDistance) {
  struct Case {
    const char* name;
    OutletGeoPoint a, b;
    bool same;
  } cases[] = {
      {"one city in other capitals and blanks, 50 km", at("a", 0, " Tokyo ", "JP"),
       at("b", 50, "tokyo", "JP"), true},
      {"the same 80 km apart", at("a", 0, "Tokyo", "JP"), at("b", 80, "tokyo", "JP"), false},
      {"no city 0.5 km", at("a", 0), at("b", 0.5), true},
      {"no city 2 km", at("a", 0), at("b", 2), false},
      {"jp and JP", at("a", 0, {}, "jp"), at("b", 0, {}, "JP"), true},
      {"empty and JP", at("a", 0, {}, ""), at("b", 0, {}, "JP"), true},
      {"JP and KR at distance 0", at("a", 0, {}, "JP"), at("b", 0, {}, "KR"), false},
      {"regions differ", at("a", 0, {}, "US", "CA"), at("b", 0, {}, "US", "NV"), false},
      {"runs of blanks in a city", at("a", 0, "New  York"), at("b", 10, "new york"), true},
      {"cities differ", at("a", 0, "Tokyo"), at("b", 0, "Osaka"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outletSameRegion(c.a, c.b), c.same) << c.name;
  }
}

TEST(OutletMapRegionsTest, GroupsExitsIntoPlaces) {
  EXPECT_TRUE(outletMapRegions({}).empty());
  const auto one = outletMapRegions({at("1.1.1.1", 0)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ips(), QStringList{"1.1.1.1"});

  // A–B and B–C 70 km apart, A–C 140 km: closeness to every member is needed.
  const auto chain = outletMapRegions({at("C", 140, "Tokyo"), at("A", 0, "Tokyo"), at("B", 70, "Tokyo")});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].ips(), QStringList({"A", "B"}));
  EXPECT_EQ(chain[1].ips(), QStringList({"C"}));
  EXPECT_TRUE(chain[0].containsIp("B"));
  EXPECT_FALSE(chain[0].containsIp("C"));
  EXPECT_FALSE(chain[0].containsLocation(at("X", 140, "Tokyo")));
  EXPECT_TRUE(chain[0].containsLocation(at("X", 35, "Tokyo")));

  // Text order: 10.0.0.2 before 9.9.9.9; a repeated address counts once, as the last one.
  const auto order = outletMapRegions(
      {at("9.9.9.9", 0, {}, "JP"), at("10.0.0.2", 0, {}, "KR"), at("9.9.9.9", 0, "Osaka", "JP")});
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].ips(), QStringList{"10.0.0.2"});
  EXPECT_EQ(order[1].members[0].city, "Osaka");
}

}  // namespace
}  // namespace zelk
