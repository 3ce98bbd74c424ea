#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::world_map {

// A point in degrees: x = longitude, y = latitude.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
using Ring = std::vector<Point>;

// The rings of every polygon of the TopoJSON object `object` (a
// GeometryCollection of Polygons and MultiPolygons), arcs decoded from their
// quantized deltas. Throws std::runtime_error on a malformed file.
std::vector<Ring> decodeRings(const nlohmann::json& topology, const std::string& object);

// The ring cut at the ±180° meridian into pieces that each lie within
// -180..180. A ring whose edges jump across the meridian (a step of more
// than 180° of longitude) is first made continuous; a ring that goes once
// round the globe (Antarctica) is closed along the south pole.
std::vector<Ring> cutAtAntimeridian(const Ring& ring);

// Whether every point of the ring lies south of `latitude`.
bool whollySouthOf(const Ring& ring, double latitude);

// The SVG document: one path of degree coordinates (y = -latitude), viewBox
// "-180 -85 360 150", stretched with preserveAspectRatio "none".
std::string landSvg(const std::vector<Ring>& rings);

// Decode, drop rings wholly south of -65°, cut, write.
std::string convertLand(const nlohmann::json& topology);

}  // namespace zelk::world_map
