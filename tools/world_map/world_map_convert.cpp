#include "world_map_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zelk::world_map {

namespace {

using Json = nlohmann::json;

std::vector<Ring> decodeArcs(const Json& topology) {
  const Json& transform = topology.at("transform");
  const double sx = transform.at("scale").at(0).get<double>();
  const double sy = transform.at("scale").at(1).get<double>();
  const double tx = transform.at("translate").at(0).get<double>();
  const double ty = transform.at("translate").at(1).get<double>();
  std::vector<Ring> arcs;
  for (const Json& arc : topology.at("arcs")) {
    Ring points;
    long long x = 0, y = 0;
    for (const Json& delta : arc) {
      x += delta.at(0).get<long long>();
      y += delta.at(1).get<long long>();
      points.push_back({static_cast<double>(x) * sx + tx, static_cast<double>(y) * sy + ty});
    }
    arcs.push_back(std::move(points));
  }
  return arcs;
}

Ring ringFromArcs(const Json& indexes, const std::vector<Ring>& arcs) {
  Ring ring;
  for (const Json& entry : indexes) {
    const long long index = entry.get<long long>();
    // A negative index names arc ~index, walked backwards.
    const long long arcIndex = index < 0 ? ~index : index;
    if (arcIndex < 0 || arcIndex >= static_cast<long long>(arcs.size())) {
      throw std::runtime_error("arc index out of range");
    }
    Ring arc = arcs[static_cast<std::size_t>(arcIndex)];
    if (index < 0) std::reverse(arc.begin(), arc.end());
    // Consecutive arcs share their joining point.
    for (std::size_t i = ring.empty() ? 0 : 1; i < arc.size(); ++i) ring.push_back(arc[i]);
  }
  return ring;
}

// Sutherland-Hodgman against one vertical line: keeps the side where
// keep(x) holds.
Ring clipVertical(const Ring& ring, double line, bool keepBelow) {
  Ring out;
  if (ring.empty()) return out;
  auto inside = [&](const Point& p) { return keepBelow ? p.x <= line : p.x >= line; };
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point& a = ring[i];
    const Point& b = ring[(i + 1) % ring.size()];
    const bool ia = inside(a);
    const bool ib = inside(b);
    if (ia) out.push_back(a);
    if (ia != ib) {
      const double t = (line - a.x) / (b.x - a.x);
      out.push_back({line, a.y + (b.y - a.y) * t});
    }
  }
  return out;
}

double ringArea(const Ring& ring) {
  double sum = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point& a = ring[i];
    const Point& b = ring[(i + 1) % ring.size()];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum / 2;
}

}  // namespace

std::vector<Ring> decodeRings(const Json& topology, const std::string& object) {
  const std::vector<Ring> arcs = decodeArcs(topology);
  std::vector<Ring> rings;
  const Json& collection = topology.at("objects").at(object);
  auto addPolygon = [&](const Json& polygon) {
    for (const Json& indexes : polygon) {
      Ring ring = ringFromArcs(indexes, arcs);
      // A closed ring repeats its first point last; the path closes itself.
      if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
      if (ring.size() >= 3) rings.push_back(std::move(ring));
    }
  };
  for (const Json& geometry : collection.at("geometries")) {
    const std::string type = geometry.at("type").get<std::string>();
    if (type == "Polygon") {
      addPolygon(geometry.at("arcs"));
    } else if (type == "MultiPolygon") {
      for (const Json& polygon : geometry.at("arcs")) addPolygon(polygon);
    }
  }
  return rings;
}

std::vector<Ring> cutAtAntimeridian(const Ring& ring) {
  if (ring.size() < 3) return {};
  // Unwrap: every step keeps its short way round, so a coast that crosses
  // the meridian continues past ±180 instead of jumping across the map.
  Ring unwrapped;
  unwrapped.reserve(ring.size() + 4);
  double shift = 0;
  unwrapped.push_back(ring.front());
  for (std::size_t i = 1; i < ring.size(); ++i) {
    const double step = ring[i].x - ring[i - 1].x;
    if (step > 180) shift -= 360;
    if (step < -180) shift += 360;
    unwrapped.push_back({ring[i].x + shift, ring[i].y});
  }
  const double closing = ring.front().x - ring.back().x;
  double drift = shift;
  if (closing > 180) drift -= 360;
  if (closing < -180) drift += 360;
  if (std::abs(drift) > 1) {
    // Once round the globe: close the ring along the pole it encircles.
    // The pole edge is walked in steps of at most 90°, so that no single
    // segment of the picture spans the map.
    const double pole = -90;
    const double from = unwrapped.back().x;
    const double to = unwrapped.front().x;
    const int steps = static_cast<int>(std::ceil(std::abs(to - from) / 90.0));
    for (int i = 0; i <= steps; ++i) unwrapped.push_back({from + (to - from) * i / std::max(steps, 1), pole});
  }
  double minX = unwrapped.front().x, maxX = minX;
  for (const Point& p : unwrapped) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
  }
  std::vector<Ring> pieces;
  for (int k = -2; k <= 2; ++k) {
    const double offset = 360.0 * k;
    if (maxX + offset < -180 || minX + offset > 180) continue;
    Ring shifted = unwrapped;
    for (Point& p : shifted) p.x += offset;
    Ring piece = clipVertical(clipVertical(shifted, 180, true), -180, false);
    if (piece.size() >= 3 && std::abs(ringArea(piece)) > 1e-9) pieces.push_back(std::move(piece));
  }
  return pieces;
}

bool whollySouthOf(const Ring& ring, double latitude) {
  for (const Point& p : ring) {
    if (p.y >= latitude) return false;
  }
  return !ring.empty();
}

std::string landSvg(const std::vector<Ring>& rings) {
  std::string d;
  char buffer[64];
  for (const Ring& ring : rings) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      // Three decimals are about 100 m: far below a pixel of the map.
      std::snprintf(buffer, sizeof buffer, "%s%.3f %.3f", i == 0 ? "M" : "L", ring[i].x, -ring[i].y + 0.0);
      d += buffer;
    }
    d += 'Z';
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!-- Land areas of the world; data Natural Earth (public domain) through world-atlas "
         "2.0.2 (ISC). Degrees: x = longitude, y = -latitude. -->\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-180 -85 360 150\" "
         "preserveAspectRatio=\"none\">\n"
         "<path fill=\"#2A3550\" fill-rule=\"evenodd\" d=\"" +
         d + "\"/>\n</svg>\n";
}

std::string convertLand(const Json& topology) {
  std::vector<Ring> kept;
  for (const Ring& ring : decodeRings(topology, "land")) {
    if (whollySouthOf(ring, -65)) continue;
    for (Ring& piece : cutAtAntimeridian(ring)) kept.push_back(std::move(piece));
  }
  return landSvg(kept);
}

}  // namespace zelk::world_map
