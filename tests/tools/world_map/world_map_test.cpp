#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "world_map_convert.h"

namespace zelk::test {
namespace {

using world_map::Point;
using world_map::Ring;

double minX(const Ring& r) {
  double m = r.front().x;
  for (const Point& p : r) m = std::min(m, p.x);
  return m;
}
double maxX(const Ring& r) {
  double m = r.front().x;
  for (const Point& p : r) m = std::max(m, p.x);
  return m;
}

TEST(WorldMapConvert, CutsRingsAtTheAntimeridianAndClosesPolarRings) {
  // A small island across the meridian (Fiji-like), stored with a jump.
  const Ring island = {{178, -16}, {-178, -16}, {-178, -18}, {178, -18}};
  const auto pieces = world_map::cutAtAntimeridian(island);
  ASSERT_EQ(pieces.size(), 2u);
  for (const Ring& piece : pieces) {
    EXPECT_GE(minX(piece), -180);
    EXPECT_LE(maxX(piece), 180);
    EXPECT_LE(maxX(piece) - minX(piece), 2.0 + 1e-9);
  }
  // A ring that does not cross comes back whole.
  const Ring square = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
  const auto same = world_map::cutAtAntimeridian(square);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], square);
  // Once round the globe in 90° steps: closed along the south pole, the
  // whole width covered, no piece wider than the map.
  const Ring polar = {{-180, -70}, {-90, -66}, {0, -70}, {90, -66}, {180, -70}};
  const auto around = world_map::cutAtAntimeridian(polar);
  ASSERT_FALSE(around.empty());
  double left = 180, right = -180, south = 0;
  for (const Ring& piece : around) {
    left = std::min(left, minX(piece));
    right = std::max(right, maxX(piece));
    for (const Point& p : piece) south = std::min(south, p.y);
  }
  EXPECT_DOUBLE_EQ(left, -180);
  EXPECT_DOUBLE_EQ(right, 180);
  EXPECT_DOUBLE_EQ(south, -90);
}

TEST(WorldMapConvert, DecodesDeltaArcsAndReversedArcs) {
  // Two arcs forming a unit square; the second is walked backwards (~1 = -2).
  const nlohmann::json topology = {
      {"type", "Topology"},
      {"transform", {{"scale", {1, 1}}, {"translate", {-10, 5}}}},
      {"arcs", {{{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {0, 1}, {1, 0}}}},
      {"objects",
       {{"land",
         {{"type", "GeometryCollection"}, {"geometries", {{{"type", "Polygon"}, {"arcs", {{0, -2}}}}}}}}}}};
  const auto rings = world_map::decodeRings(topology, "land");
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0], (Ring{{-10, 5}, {-9, 5}, {-9, 6}, {-10, 6}}));
  EXPECT_TRUE(world_map::whollySouthOf(Ring{{0, -70}, {1, -80}}, -65));
  EXPECT_FALSE(world_map::whollySouthOf(Ring{{0, -70}, {1, -64}}, -65));

  nlohmann::json broken = topology;
  broken["objects"]["land"]["geometries"][0]["arcs"] = {{0, 7}};
  EXPECT_THROW(world_map::decodeRings(broken, "land"), std::exception);
}

QByteArray builtAsset() {
  QFile file(QStringLiteral(ZELK_WORLD_LAND_SVG));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

TEST(WorldLandAsset, UsesTheMapProjectionAndNoSegmentSpansTheMap) {
  const std::string svg = builtAsset().toStdString();
  EXPECT_NE(svg.find("viewBox=\"-180 -85 360 150\""), std::string::npos);
  EXPECT_NE(svg.find("preserveAspectRatio=\"none\""), std::string::npos);
  const std::regex command("([MLZ])(?:(-?[0-9.]+) (-?[0-9.]+))?");
  double lastX = 0;
  bool open = false;
  int segments = 0;
  double widest = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), command); it != std::sregex_iterator(); ++it) {
    const std::string op = (*it)[1];
    if (op == "Z") {
      open = false;
      continue;
    }
    if (!(*it)[2].matched) continue;
    const double x = std::stod((*it)[2]);
    EXPECT_GE(x, -180);
    EXPECT_LE(x, 180);
    if (op == "L" && open) {
      widest = std::max(widest, std::abs(x - lastX));
      ++segments;
    }
    lastX = x;
    open = true;
  }
  EXPECT_GT(segments, 1000);
  EXPECT_LE(widest, 180);
}

TEST(WorldLandAsset, SaharaIsLandAndTheMidPacificIsSea) {
  QSvgRenderer renderer(builtAsset());
  ASSERT_TRUE(renderer.isValid());
  // 4 pixels a degree; the box covers longitude -180..180, latitude 85..-65.
  QImage image(1440, 600, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, 1440, 600));
  }
  auto at = [&](double lon, double lat) {
    return image.pixelColor(int((lon + 180) * 4), int((85 - lat) * 4));
  };
  struct Case {
    const char* place;
    double lon, lat;
    bool land;
  };
  const Case cases[] = {
      {"Sahara", 10, 23, true},
      {"Siberia", 100, 62, true},
      {"Brazil", -50, -10, true},
      {"Chukotka", 175, 66, true},
      {"mid-Pacific", -150, 0, false},
      {"South Atlantic", -20, -30, false},
      {"Pacific at the meridian", -179.5, 10, false},
      {"Southern Ocean", 60, -60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_EQ(at(c.lon, c.lat).alpha() > 0, c.land);
  }
  // No band across the map: a row through the north Pacific is mostly sea.
  int land = 0;
  for (int x = 0; x < 1440; ++x) land += image.pixelColor(x, int((85 - 40.0) * 4)).alpha() > 0;
  EXPECT_LT(land, 1440 / 2);
}

}  // namespace
}  // namespace zelk::test
