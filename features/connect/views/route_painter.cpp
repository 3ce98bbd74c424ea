#include "features/connect/views/route_painter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace zelk {

namespace {

constexpr double kArrowDisc = 9;
constexpr double kLabelGap = 6;
// How far to either side of a curve a newly revealed stretch is copied: the
// 1.5 wide line, its round cap and its antialiased edge, with room to spare.
constexpr double kBandHalfWidth = 3;
// Each stretch reaches this far back over the last one: copying a pixel twice
// changes nothing, a gap between two stretches would stay empty.
constexpr double kBandOverlap = 2;

QString placeName(const OutletGeoPoint& point) { return routePlaceName(point); }

QString ipCount(qsizetype count) {
  return count >= 2 ? QStringLiteral(" (") + QString::number(count) + QStringLiteral(" IP)") : QString();
}

QPointF curveAt(QPointF a, QPointF c, QPointF b, double s) {
  const double u = 1 - s;
  return u * u * a + 2 * u * s * c + s * s * b;
}

RouteArrow arrowAt(QPointF a, QPointF c, QPointF b, double s, double opacity) {
  const QPointF direction = 2 * (1 - s) * (c - a) + 2 * s * (b - c);
  return {curveAt(a, c, b, s), std::atan2(direction.y(), direction.x()) * 180 / M_PI, opacity};
}

double length(QPointF v) { return std::hypot(v.x(), v.y()); }

// An upper bound of the curve's length: its control polygon.
double curveHull(QPointF a, QPointF c, QPointF b) { return length(c - a) + length(b - c); }

void addSegment(RouteDisplayList& list, QPointF a, QPointF b, int index, double t, bool muted) {
  if (t <= 0 || length(b - a) < 12) return;
  const double lift = std::min(0.16 * length(b - a), 40.0);
  const QPointF c = (a + b) / 2 - QPointF(0, lift);
  const double tt = std::min(t, 1.0);
  list.curves.push_back({a, a + tt * (c - a), curveAt(a, c, b, tt), muted ? 0.32 : 0.65, c, b, tt});
  if (t >= 1) {
    list.arrows.push_back(arrowAt(a, c, b, 0.58, muted ? 0.32 : 0.52));
    // Its running arrow is added with all the others, last (routeRunningArrows).
    list.drawn.push_back({a, c, b, index, muted});
  } else {
    list.arrows.push_back(arrowAt(a, c, b, t, muted ? 0.55 : 1.0));
  }
}

// The marker's text cut to its line limit and width, each line on its own.
struct LaidText {
  QStringList lines;
  QSizeF size;
};

LaidText layOut(const QString& text, int lineLimit, double maxWidth, const QFontMetricsF& metrics) {
  const QStringList all = text.split(QLatin1Char('\n'));
  LaidText laid;
  const int shown = std::min<int>(lineLimit, static_cast<int>(all.size()));
  double width = 0;
  for (int i = 0; i < shown; ++i) {
    QString line = all[i];
    // A cut-off list ends its last visible line with the ellipsis.
    if (i == shown - 1 && shown < all.size()) line += QStringLiteral("…");
    line = metrics.elidedText(line, Qt::ElideRight, maxWidth);
    width = std::max(width, metrics.horizontalAdvance(line));
    laid.lines.push_back(line);
  }
  laid.size = QSizeF(std::ceil(width), std::ceil(metrics.lineSpacing() * shown));
  return laid;
}

bool overlapsPlaced(const QRectF& rect, const std::vector<QRectF>& placed) {
  for (const QRectF& other : placed) {
    const QRectF grown = other.adjusted(-kLabelGap, -kLabelGap, kLabelGap, kLabelGap);
    // Touching edges do not overlap.
    if (rect.left() < grown.right() && grown.left() < rect.right() && rect.top() < grown.bottom() &&
        grown.top() < rect.bottom()) {
      return true;
    }
  }
  return false;
}

QString joinLines(const QStringList& lines) { return lines.join(QLatin1Char('\n')); }

}  // namespace

QString routePlaceName(const OutletGeoPoint& point) {
  // Far more than a label ever shows; the rest would only cost measuring.
  constexpr qsizetype kLongest = 256;
  QString name = (point.city.isEmpty() ? point.ip : point.city).left(kLongest);
  for (QChar& c : name) {
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') ||
        c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      c = QLatin1Char(' ');
    }
  }
  return name;
}

bool outletNodeIsRelay(const std::optional<OutletGeoPoint>& node, const std::vector<OutletGeoPoint>& exits) {
  if (!node) return false;
  return std::any_of(exits.begin(), exits.end(), [&](const OutletGeoPoint& e) { return e.ip != node->ip; });
}

double outletRouteSegmentExtent(int index, int count, double reveal) {
  if (count < 1) return 0;
  return std::clamp(reveal * count - index, 0.0, 1.0);
}

RoutePlan planRoute(const RouteInputs& in) {
  RoutePlan plan;
  plan.latestExitIp = in.latestExitIp;
  plan.exitLabel = in.labels.exit;
  plan.covered = in.covered;
  const std::vector<OutletMapRegion> regions = outletMapRegions(in.exits);
  const bool relay = !in.loadBalancing && outletNodeIsRelay(in.exitNode, in.exits);
  std::optional<std::size_t> nodeRegion;
  if (in.exitNode && !in.loadBalancing) {
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (regions[i].containsLocation(*in.exitNode)) {
        nodeRegion = i;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (!nodeRegion || i != *nodeRegion) plan.otherRegions.push_back(regions[i]);
  }
  if (in.source) plan.stops.push_back({RouteColors::source, {in.source->ip}, in.labels.source, *in.source});
  if (in.front) plan.stops.push_back({RouteColors::amber, {in.front->ip}, in.labels.front, *in.front});
  if (in.exitNode && !in.loadBalancing) {
    const QString& ip = in.exitNode->ip;
    const bool latestInRegion =
        nodeRegion && in.latestExitIp && regions[*nodeRegion].containsIp(*in.latestExitIp);
    const bool blue = !relay || in.latestExitIp == ip || latestInRegion;
    QString label;
    if (!relay) {
      label = in.exits.empty() ? in.labels.node : in.labels.exit;
    } else {
      label = nodeRegion ? in.labels.relay + QStringLiteral(" / ") + in.labels.exit : in.labels.relay;
    }
    QStringList addresses = {ip};
    if (nodeRegion) {
      for (const QString& member : regions[*nodeRegion].ips()) {
        if (!addresses.contains(member)) addresses.push_back(member);
      }
    }
    plan.stops.push_back({blue ? RouteColors::blue : RouteColors::amber, addresses, label, *in.exitNode});
  }
  plan.segmentCount = static_cast<int>(plan.stops.size()) - 1 + (plan.otherRegions.empty() ? 0 : 1);
  if (in.loadBalancing && in.exitNode) {
    plan.recentNode = in.exitNode;
    plan.recentNodeLabel = in.labels.recentNode;
  }
  return plan;
}

QPointF routePosition(const OutletGeoPoint& point, QSizeF box) {
  const double lon = std::isfinite(point.longitude) ? std::clamp(point.longitude, -180.0, 180.0) : 0.0;
  const double lat = std::isfinite(point.latitude) ? point.latitude : 0.0;
  return {(lon + 180) / 360 * box.width(), std::clamp(85 - lat, 0.0, 150.0) / 150 * box.height()};
}

QFont routeLabelFont() {
  QFont font(QStringLiteral("Inter"));
  font.setPixelSize(10);
  font.setWeight(QFont::DemiBold);
  return font;
}

std::vector<RouteArrow> routeRunningArrows(const std::vector<RouteSegment>& drawn, int count, double flow) {
  std::vector<RouteArrow> arrows;
  for (const RouteSegment& s : drawn) {
    // The arrow travels the segments one after the other within each flow
    // cycle, the fan segments together.
    const double g = flow * count - s.index;
    if (g >= 0 && g <= 1)
      arrows.push_back(arrowAt(s.a, s.control, s.b, std::clamp(g, 0.02, 0.98), s.muted ? 0.5 : 1.0));
  }
  return arrows;
}

namespace {

std::vector<QPointF> stopPositions(const RoutePlan& plan, QSizeF box) {
  std::vector<QPointF> at;
  at.reserve(plan.stops.size());
  for (const auto& stop : plan.stops) at.push_back(routePosition(stop.point, box));
  return at;
}

// The segments of a frame, curves and arrows, without the markers.
RouteDisplayList routeSegmentList(const RoutePlan& plan, double reveal, double flow, QSizeF box) {
  RouteDisplayList list;
  list.segmentCount = plan.segmentCount;
  const int stopCount = static_cast<int>(plan.stops.size());
  const int n = plan.segmentCount;
  const double r = n * reveal;
  const std::vector<QPointF> at = stopPositions(plan, box);
  for (int j = 0; j + 1 < stopCount; ++j) {
    const double t = n <= 0 ? 0.0 : std::clamp(r - j, 0.0, 1.0);
    addSegment(list, at[j], at[j + 1], j, t, false);
  }
  if (stopCount >= 1) {
    const double t = outletRouteSegmentExtent(stopCount - 1, n, reveal);
    for (const OutletMapRegion& region : plan.otherRegions) {
      const bool muted = !(plan.latestExitIp && region.containsIp(*plan.latestExitIp));
      addSegment(list, at.back(), routePosition(region.members.front(), box), stopCount - 1, t, muted);
    }
  }
  if (reveal >= 1) {
    // Once the route is revealed the arrows run; they come last, so that a
    // kept picture of the rest can leave them out.
    const std::vector<RouteArrow> running = routeRunningArrows(list.drawn, n, flow);
    list.arrows.insert(list.arrows.end(), running.begin(), running.end());
    list.runningArrows = running.size();
  }
  return list;
}

}  // namespace

std::vector<RouteMarkerRequest> routeMarkerRequests(const RoutePlan& plan, double reveal, QSizeF box) {
  std::vector<RouteMarkerRequest> requests;
  const int stopCount = static_cast<int>(plan.stops.size());
  const double r = plan.segmentCount * reveal;
  const std::vector<QPointF> at = stopPositions(plan, box);
  for (int j = 0; j < stopCount; ++j) {
    if (j >= 1 && j > r) continue;  // stops appear as the route reaches them
    const auto& stop = plan.stops[j];
    const QString text = stop.label + QStringLiteral(" · ") + placeName(stop.point) +
                         ipCount(stop.addresses.size()) + QLatin1Char('\n') + joinLines(stop.addresses);
    requests.push_back({at[j], stop.color, text, static_cast<int>(stop.addresses.size()) + 1, false});
  }
  if (stopCount == 0 || r >= stopCount) {
    for (std::size_t i = 0; i < plan.otherRegions.size(); ++i) {
      const OutletMapRegion& region = plan.otherRegions[i];
      QColor color = RouteColors::blue;
      if (!(plan.latestExitIp && region.containsIp(*plan.latestExitIp))) color.setAlphaF(0.65f);
      const QStringList ips = region.ips();
      const QString text = plan.exitLabel + QStringLiteral(" · ") + placeName(region.members.front()) +
                           ipCount(ips.size()) + QLatin1Char('\n') + joinLines(ips);
      requests.push_back({routePosition(region.members.front(), box), color, text,
                          static_cast<int>(ips.size()) + 1, i % 2 == 1});
    }
  }
  if (plan.recentNode) {
    const QString text = plan.recentNodeLabel + QStringLiteral(" · ") + placeName(*plan.recentNode) +
                         QLatin1Char('\n') + plan.recentNode->ip;
    requests.push_back({routePosition(*plan.recentNode, box), RouteColors::amber, text, 2, false});
  }
  return requests;
}

// What floats over the map counts as placed already.
RouteLabelPlacer::RouteLabelPlacer(const std::vector<QRectF>& covered, QSizeF box)
    : m_placed(covered), m_box(box) {}

RouteMarker RouteLabelPlacer::place(const RouteMarkerRequest& request) {
  static const QFontMetricsF metrics(routeLabelFont());
  const QPointF p = request.at;
  const double w = m_box.width();
  const double h = m_box.height();
  const int maxLines = std::min(request.lineLimit, std::max(static_cast<int>(std::floor(h / 14)) - 1, 2));
  const double maxWidth = std::min(request.lineLimit < 3 ? 148.0 : 224.0, std::max(w - 16, 20.0));
  LaidText laid = layOut(request.text, maxLines, maxWidth, metrics);
  const double tw = laid.size.width();
  const double th = laid.size.height();
  auto xFor = [&](bool onLeft) {
    return std::clamp(onLeft ? p.x() - tw - 10 : p.x() + 10, 4.0, std::max(w - tw - 8, 4.0));
  };
  auto yFor = [&](double y) { return std::clamp(y, 4.0, std::max(h - th - 8, 4.0)); };
  const double nearX = xFor(request.left);
  const double farX = xFor(!request.left);
  const QPointF candidates[] = {
      {nearX, yFor(p.y() - 25)}, {nearX, yFor(p.y() + 12)},      {farX, yFor(p.y() - 25)},
      {farX, yFor(p.y() + 12)},  {nearX, yFor(p.y() - th - 12)}, {farX, yFor(p.y() - th - 12)},
  };
  QRectF chosen(candidates[0], laid.size);
  for (const QPointF& c : candidates) {
    const QRectF rect(c, laid.size);
    if (!overlapsPlaced(rect, m_placed)) {
      chosen = rect;
      break;
    }
  }
  m_placed.push_back(chosen);
  return {p, request.color, std::move(laid.lines), chosen};
}

RouteDisplayList routeDisplayList(const RoutePlan& plan, double reveal, double flow, QSizeF box) {
  RouteDisplayList list = routeSegmentList(plan, reveal, flow, box);
  RouteLabelPlacer placer(plan.covered, box);
  for (const RouteMarkerRequest& request : routeMarkerRequests(plan, reveal, box))
    list.markers.push_back(placer.place(request));
  return list;
}

void paintRouteArrows(QPainter& painter, std::span<const RouteArrow> arrows) {
  static const QPolygonF arrowShape({{7, 0}, {-5, -4}, {-2, 0}, {-5, 4}});
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  const QTransform base = painter.worldTransform();
  QColor blue = RouteColors::blue;
  for (const RouteArrow& arrow : arrows) {
    QTransform t = base;
    t.translate(arrow.at.x(), arrow.at.y());
    t.rotate(arrow.angleDegrees);
    painter.setWorldTransform(t);
    blue.setAlphaF(static_cast<float>(0.18 * arrow.opacity));
    painter.setBrush(blue);
    painter.drawEllipse(QPointF(0, 0), kArrowDisc, kArrowDisc);
    blue.setAlphaF(static_cast<float>(arrow.opacity));
    painter.setBrush(blue);
    painter.drawPolygon(arrowShape);
  }
  painter.restore();
}

QPolygonF routeCurveBand(QPointF a, QPointF c, QPointF b, double from, double to, double halfWidth) {
  from = std::clamp(from, 0.0, 1.0);
  to = std::clamp(to, from, 1.0);
  // Sides sampled every 8 px or so stay well within the margin around the line.
  const int steps = std::clamp(static_cast<int>(std::ceil(curveHull(a, c, b) * (to - from) / 8)), 1, 256);
  QPolygonF band(2 * (steps + 1));
  for (int i = 0; i <= steps; ++i) {
    const double s = from + (to - from) * i / steps;
    QPointF tangent = 2 * (1 - s) * (c - a) + 2 * s * (b - c);
    if (length(tangent) < 1e-9) tangent = b - a;
    tangent /= length(tangent);
    QPointF at = curveAt(a, c, b, s);
    // Past the curve's own ends, to take in their round caps.
    if (i == 0 && from <= 0) at -= tangent * halfWidth;
    if (i == steps && to >= 1) at += tangent * halfWidth;
    const QPointF side(-tangent.y() * halfWidth, tangent.x() * halfWidth);
    band[i] = at + side;
    band[2 * steps + 1 - i] = at - side;
  }
  return band;
}

void RouteFramePainter::setBackdrop(const QPixmap& backdrop) {
  if (backdrop.cacheKey() == m_backdrop.cacheKey()) return;
  m_backdrop = backdrop;
  m_version.reset();  // every kept picture holds the old one
}

void RouteFramePainter::keep(std::uint64_t planVersion, QSize size, qreal devicePixelRatio) {
  if (m_version == planVersion && m_size == size && m_dpr == devicePixelRatio) return;
  const bool sameSize = m_size == size && m_dpr == devicePixelRatio;
  m_version = planVersion;
  m_size = size;
  m_dpr = devicePixelRatio;
  // Pictures of the same size are drawn over again rather than allocated:
  // touching fresh memory is what a large picture costs most.
  if (!sameSize) m_spares.clear();
  for (QImage* kept : {&m_still, &m_whole.image, &m_drawn.image, &m_rest.image}) {
    // A draw-out needs three pictures at most.
    if (sameSize && !kept->isNull() && m_spares.size() < 3) m_spares.push_back(std::move(*kept));
  }
  m_still = QImage();
  dropDrawOut();
  m_extents.clear();
  m_lastReveal = 0;
}

// Forgets the draw-out's pictures and the resting picture's progress.
void RouteFramePainter::dropDrawOut() {
  m_whole = {};
  m_drawn = {};
  m_rest = {};
  m_wholeCurves.clear();
  m_wholePainted = 0;
  m_restList = {};
  m_restArrows = 0;
  m_restLabels.clear();
  m_restPlacer.reset();
}

void RouteFramePainter::startPicture(Picture& picture) {
  if (!picture.image.isNull()) {
    picture.rows = 0;
    return;
  }
  if (!m_spares.empty()) {
    picture.image = std::move(m_spares.back());
    m_spares.pop_back();
    picture.fresh = false;
  } else {
    // Over an opaque backdrop the pictures are opaque too, so that a frame
    // copies them rather than blends them.
    const bool opaque = !m_backdrop.isNull() && !m_backdrop.hasAlphaChannel();
    picture.image =
        QImage(m_size * m_dpr, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    picture.image.setDevicePixelRatio(m_dpr);
    picture.fresh = true;
  }
  picture.rows = 0;
}

bool RouteFramePainter::fillSlice(Picture& picture, const QImage* source, double& budget) {
  const int height = picture.image.height();
  if (picture.rows >= height) return true;
  const int width = picture.image.width();
  // Fresh memory is what a large picture costs most to touch first, so a
  // fresh picture gets the backdrop a slice of rows a frame, where it is not scaled.
  const bool sliced = picture.fresh && std::isfinite(budget) && m_dpr == 1 &&
                      (source || m_backdrop.isNull() || m_backdrop.size() == m_size);
  int rows = height - picture.rows;
  if (sliced) {
    if (budget <= 0) return false;
    rows = static_cast<int>(std::clamp(std::floor(budget / std::max(width, 1)), 1.0, double(rows)));
  }
  // A reused picture is drawn over at once: its memory is in use already,
  // which makes copying the backdrop into it cheap.
  if (sliced) budget -= static_cast<double>(rows) * width;
  QPainter p(&picture.image);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  if (source) {
    // A copy of a picture of the same size and format, pixel for pixel.
    const QRect band(0, picture.rows, width, rows);
    if (sliced) {
      p.drawImage(band, *source, band);
    } else {
      p.drawImage(QPointF(0, 0), *source);
    }
  } else if (sliced) {
    const QRect band(0, picture.rows, width, rows);
    p.fillRect(band, Qt::transparent);
    if (!m_backdrop.isNull()) p.drawPixmap(band, m_backdrop, band);
  } else {
    p.fillRect(QRect(QPoint(0, 0), m_size), Qt::transparent);
    if (!m_backdrop.isNull()) p.drawPixmap(QRect(QPoint(0, 0), m_size), m_backdrop);
  }
  picture.rows += rows;
  return picture.rows >= height;
}

bool RouteFramePainter::prepareWhole(const RoutePlan& plan, double& budget) {
  if (m_whole.image.isNull()) {
    startPicture(m_whole);
    m_wholeCurves = routeSegmentList(plan, 1.0, 0.0, QSizeF(m_size)).curves;
    m_wholePainted = 0;
    ++m_wholeRenders;
  }
  if (!fillSlice(m_whole, nullptr, budget)) return false;
  // In list order, as drawing them all at once would: a curve drawn over
  // another blends the same in either case.
  std::size_t end = m_wholePainted;
  while (end < m_wholeCurves.size() && budget > 0) {
    const RouteCurve& curve = m_wholeCurves[end];
    budget -= curveHull(curve.start, curve.control, curve.end) * m_dpr * kCurveWork;
    ++end;
  }
  if (end > m_wholePainted) {
    QPainter p(&m_whole.image);
    paintRouteCurves(
        p, std::span<const RouteCurve>(m_wholeCurves).subspan(m_wholePainted, end - m_wholePainted));
    m_wholePainted = end;
  }
  return m_wholePainted == m_wholeCurves.size();
}

bool RouteFramePainter::prepare(const RoutePlan& plan, double& budget) {
  if (!prepareWhole(plan, budget)) return false;
  if (m_drawn.image.isNull()) startPicture(m_drawn);
  return fillSlice(m_drawn, nullptr, budget);
}

bool RouteFramePainter::ready() const {
  return !m_whole.image.isNull() && m_whole.rows >= m_whole.image.height() &&
         m_wholePainted == m_wholeCurves.size() && !m_drawn.image.isNull() &&
         m_drawn.rows >= m_drawn.image.height();
}

void RouteFramePainter::beginRest(const RoutePlan& plan) {
  const QSizeF box(m_size);
  // The resting list at any flow, without its running arrows.
  m_restList = routeSegmentList(plan, 1.0, 0.0, box);
  m_restList.arrows.resize(m_restList.arrows.size() - m_restList.runningArrows);
  m_restList.runningArrows = 0;
  m_restArrows = 0;
  m_restLabels = routeMarkerRequests(plan, 1.0, box);
  m_restPlacer.emplace(plan.covered, box);
  ++m_stillRenders;
}

bool RouteFramePainter::prepareRest(const RoutePlan& plan, double& budget) {
  if (m_rest.image.isNull()) {
    startPicture(m_rest);
    beginRest(plan);
  }
  if (!fillSlice(m_rest, &m_whole.image, budget)) return false;
  // In painting order, as painting them all at once would: the arrows, then
  // the labels, each placed clear of those before it.
  const std::size_t arrowsFrom = m_restArrows;
  while (m_restArrows < m_restList.arrows.size() && budget > 0) {
    budget -= kArrowWork;
    ++m_restArrows;
  }
  const std::size_t labelsFrom = m_restList.markers.size();
  while (m_restList.markers.size() < m_restLabels.size() && budget > 0) {
    m_restList.markers.push_back(m_restPlacer->place(m_restLabels[m_restList.markers.size()]));
    budget -= kLabelWork;
  }
  if (m_restArrows > arrowsFrom || m_restList.markers.size() > labelsFrom) {
    QPainter p(&m_rest.image);
    paintRouteArrows(
        p, std::span<const RouteArrow>(m_restList.arrows).subspan(arrowsFrom, m_restArrows - arrowsFrom));
    paintRouteMarkers(p, std::span<const RouteMarker>(m_restList.markers).subspan(labelsFrom));
  }
  return m_restArrows == m_restList.arrows.size() && m_restList.markers.size() == m_restLabels.size();
}

bool RouteFramePainter::restReady() const {
  return !m_still.isNull() ||
         (!m_rest.image.isNull() && m_rest.rows >= m_rest.image.height() &&
          m_restArrows == m_restList.arrows.size() && m_restList.markers.size() == m_restLabels.size());
}

void RouteFramePainter::paint(QPainter& painter, const RoutePlan& plan, std::uint64_t planVersion,
                              double reveal, double flow, QSize size, qreal devicePixelRatio) {
  keep(planVersion, size, devicePixelRatio);
  const double budget = m_atOnce ? std::numeric_limits<double>::infinity() : m_sliceWork;
  m_atOnce = false;
  if (reveal < 1) {
    paintDrawingOut(painter, plan, reveal, flow, budget);
  } else {
    paintStill(painter, plan, flow);
  }
}

void RouteFramePainter::paintDrawingOut(QPainter& painter, const RoutePlan& plan, double reveal, double flow,
                                        double budget) {
  const RouteDisplayList list = routeDisplayList(plan, reveal, flow, QSizeF(m_size));
  if (reveal < m_lastReveal && !m_drawn.image.isNull()) {
    // Drawn out again from the start.
    m_drawn.rows = 0;
    m_drawn.fresh = false;
    m_extents.clear();
  }
  m_lastReveal = reveal;
  if (!prepare(plan, budget)) {
    // Nothing is copied from a part-drawn picture: a curve still to come may
    // cross what would be copied. The tips' arrows lead the way meanwhile.
    if (!m_backdrop.isNull()) painter.drawPixmap(QRect(QPoint(0, 0), m_size), m_backdrop);
    paintRouteMarks(painter, list);
    return;
  }
  // The curves of a frame's list are those of the last frame and maybe more:
  // a curve keeps its place as the reveal grows.
  QPainterPath fresh;
  fresh.setFillRule(Qt::WindingFill);
  m_extents.resize(list.curves.size(), 0.0);
  for (std::size_t i = 0; i < list.curves.size(); ++i) {
    const RouteCurve& curve = list.curves[i];
    const double before = m_extents[i];
    if (curve.extent <= before) continue;
    const double back =
        before > 0 ? kBandOverlap / std::max(1.0, curveHull(curve.start, curve.wholeControl, curve.wholeEnd))
                   : 0;
    fresh.addPolygon(routeCurveBand(curve.start, curve.wholeControl, curve.wholeEnd, before - back,
                                    curve.extent, kBandHalfWidth));
    fresh.closeSubpath();
    m_extents[i] = curve.extent;
  }
  if (!fresh.isEmpty()) {
    // Copied, not blended: a pixel copied twice stays as it is.
    QPainter p(&m_drawn.image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setClipPath(fresh);
    p.drawImage(QPointF(0, 0), m_whole.image);
  }
  painter.drawImage(QPointF(0, 0), m_drawn.image);
  paintRouteMarks(painter, list);
  // The resting picture is not shown before the reveal ends, which leaves
  // it many frames: it takes what this frame has left, at most half a slice.
  // A resting picture of this plan and size kept from before stays valid.
  double restBudget = std::min(budget, m_sliceWork / 2);
  if (m_still.isNull()) prepareRest(plan, restBudget);
}

void RouteFramePainter::paintStill(QPainter& painter, const RoutePlan& plan, double flow) {
  m_extents.clear();
  if (m_still.isNull()) {
    // The resting picture is the whole route's picture with the still marks
    // over it; after a draw-out it is ready or nearly so. A jump to the end
    // with nothing prepared ahead paints the marks over the whole route's
    // picture itself.
    double unlimited = std::numeric_limits<double>::infinity();
    prepareWhole(plan, unlimited);
    if (m_rest.image.isNull()) {
      m_rest.image = std::move(m_whole.image);
      m_rest.rows = m_rest.image.height();
      beginRest(plan);
    }
    prepareRest(plan, unlimited);
    m_still = std::move(m_rest.image);
    m_stillList = std::move(m_restList);
    for (QImage* spare : {&m_whole.image, &m_drawn.image}) {
      if (!spare->isNull() && m_spares.size() < 3) m_spares.push_back(std::move(*spare));
    }
    dropDrawOut();
  }
  painter.drawImage(QPointF(0, 0), m_still);
  paintRouteArrows(painter, routeRunningArrows(m_stillList.drawn, m_stillList.segmentCount, flow));
}

void paintRouteDisplayList(QPainter& painter, const RouteDisplayList& list) {
  paintRouteCurves(painter, list.curves);
  paintRouteMarks(painter, list);
}

void paintRouteCurves(QPainter& painter, std::span<const RouteCurve> curves) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  QColor blue = RouteColors::blue;
  for (const RouteCurve& curve : curves) {
    QPainterPath path(curve.start);
    path.quadTo(curve.control, curve.end);
    blue.setAlphaF(static_cast<float>(curve.opacity));
    painter.setPen(QPen(blue, 1.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(path);
  }
  painter.restore();
}

void paintRouteMarks(QPainter& painter, const RouteDisplayList& list) {
  paintRouteArrows(painter, list.arrows);
  paintRouteMarkers(painter, list.markers);
}

void paintRouteMarkers(QPainter& painter, std::span<const RouteMarker> markers) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The map's geometry runs left to right in every language.
  painter.setLayoutDirection(Qt::LeftToRight);
  painter.setFont(routeLabelFont());
  const QFontMetricsF metrics(painter.font());
  QColor plate = RouteColors::plate;
  plate.setAlphaF(0.88f);
  for (const RouteMarker& marker : markers) {
    QColor halo = marker.color;
    halo.setAlphaF(static_cast<float>(marker.color.alphaF() * 0.22));
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(marker.at, 8, 8);
    painter.setBrush(marker.color);
    painter.drawEllipse(marker.at, 4, 4);
    painter.setBrush(Qt::white);
    painter.drawEllipse(marker.at, 2, 2);
    painter.setBrush(plate);
    painter.drawRoundedRect(marker.plate(), 4, 4);
    painter.setPen(marker.color);
    double y = marker.textRect.top() + metrics.ascent();
    for (const QString& line : marker.lines) {
      painter.drawText(QPointF(marker.textRect.left(), y), line);
      y += metrics.lineSpacing();
    }
  }
  painter.restore();
}

}  // namespace zelk
