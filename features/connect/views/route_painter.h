#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include "features/connect/models/outlet_geo_point.h"
#include "features/connect/models/outlet_map_region.h"

class QPainter;

namespace zelk {

// The colours of the route and the map legend.
namespace RouteColors {
inline const QColor source{0x22, 0xC5, 0x5E};
inline const QColor amber{0xF5, 0x9E, 0x0B};
inline const QColor blue{0x60, 0xA5, 0xFA};
inline const QColor plate{0x0A, 0x10, 0x20};
}  // namespace RouteColors

// The six words of the route in the view's language.
struct RouteLabels {
  QString source, front, relay, node, recentNode, exit;
  bool operator==(const RouteLabels&) const = default;
};

// Everything one frame of the route layer shows, besides the two animation values.
struct RouteInputs {
  std::optional<OutletGeoPoint> source;
  std::optional<OutletGeoPoint> exitNode;
  std::optional<OutletGeoPoint> front;
  std::vector<OutletGeoPoint> exits;
  std::optional<QString> latestExitIp;
  bool loadBalancing = false;
  RouteLabels labels;
  // Parts of the box other views float over, in the box's coordinates: the
  // labels keep clear of them as of each other.
  std::vector<QRectF> covered;
  bool operator==(const RouteInputs&) const = default;
};

// True when the node is located and some observed exit has another address:
// the node hands its traffic on.
bool outletNodeIsRelay(const std::optional<OutletGeoPoint>& node, const std::vector<OutletGeoPoint>& exits);

// The share of the fan segments drawn at `reveal`, given the chain's segment
// index of the fan and the segment count.
double outletRouteSegmentExtent(int index, int count, double reveal);

// The frame-independent half of the route: the labelled stops and the exit
// regions, worked out once when the points or the exits change.
struct RoutePlan {
  struct Stop {
    QColor color;
    QStringList addresses;
    QString label;
    OutletGeoPoint point;
  };
  std::vector<Stop> stops;
  std::vector<OutletMapRegion> otherRegions;
  std::optional<QString> latestExitIp;
  // The load-balanced group's newest node, drawn as its own marker.
  std::optional<OutletGeoPoint> recentNode;
  QString recentNodeLabel;
  QString exitLabel;
  int segmentCount = 0;  // n: chain segments plus one for the fan
  std::vector<QRectF> covered;
};
RoutePlan planRoute(const RouteInputs& inputs);

// What one frame paints, in painting order: curves, then arrows, then markers.
struct RouteCurve {
  QPointF start, control, end;  // the drawn part of the quadratic curve
  double opacity = 1;
  // The whole curve, from `start`, and the share of it drawn (0..1].
  QPointF wholeControl, wholeEnd;
  double extent = 1;
};
struct RouteArrow {
  QPointF at;
  double angleDegrees = 0;
  double opacity = 1;
};
struct RouteMarker {
  QPointF at;
  QColor color;       // with the marker's opacity
  QStringList lines;  // the visible lines, the last one cut with "…" when needed
  QRectF textRect;    // top-left where the text starts, its laid-out size
  QRectF plate() const { return textRect.adjusted(-4, -2, 4, 2); }
};
// A fully drawn segment, along which the running arrow moves.
struct RouteSegment {
  QPointF a, control, b;
  int index = 0;
  bool muted = false;
};
struct RouteDisplayList {
  std::vector<RouteCurve> curves;
  std::vector<RouteSegment> drawn;  // the segments at full length
  int segmentCount = 0;
  std::size_t runningArrows = 0;  // the last arrows: those that move with the flow
  std::vector<RouteArrow> arrows;
  std::vector<RouteMarker> markers;
};

// A place as one line of a label: its city, or its address when the city is
// empty; line breaks become blanks and a very long name is cut early.
QString routePlaceName(const OutletGeoPoint& point);

// The projection of the map box: longitude -180..180 across, latitude 85..-65 down.
QPointF routePosition(const OutletGeoPoint& point, QSizeF box);

// A marker before its label is placed: where, its colour, its text (lines
// split by line breaks), how many lines it may show, and on which side of
// the point its label goes first.
struct RouteMarkerRequest {
  QPointF at;
  QColor color;
  QString text;
  int lineLimit = 2;
  bool left = false;
};
// The markers of a frame at `reveal`, in painting order.
std::vector<RouteMarkerRequest> routeMarkerRequests(const RoutePlan& plan, double reveal, QSizeF box);

// Lays out and places the labels of a frame's markers one after another, in
// painting order, each clear of those placed before and of the covered parts.
class RouteLabelPlacer {
 public:
  RouteLabelPlacer(const std::vector<QRectF>& covered, QSizeF box);
  RouteMarker place(const RouteMarkerRequest& request);

 private:
  std::vector<QRectF> m_placed;
  QSizeF m_box;
};

// One frame of the route layer: a pure step from the plan, the animation
// values and the box size to what is painted.
RouteDisplayList routeDisplayList(const RoutePlan& plan, double reveal, double flow, QSizeF box);

// The running arrows of the drawn segments at `flow` (once the route is revealed).
std::vector<RouteArrow> routeRunningArrows(const std::vector<RouteSegment>& drawn, int count, double flow);

// The thin layer: paints a display list.
void paintRouteDisplayList(QPainter& painter, const RouteDisplayList& list);
void paintRouteCurves(QPainter& painter, std::span<const RouteCurve> curves);
// The arrows and markers of a list, without its curves.
void paintRouteMarks(QPainter& painter, const RouteDisplayList& list);
void paintRouteArrows(QPainter& painter, std::span<const RouteArrow> arrows);
void paintRouteMarkers(QPainter& painter, std::span<const RouteMarker> markers);

// The area of the curve A-C-B between the curve positions `from` and `to`,
// `halfWidth` to either side; at the curve's ends it reaches `halfWidth` past them.
QPolygonF routeCurveBand(QPointF a, QPointF c, QPointF b, double from, double to, double halfWidth);

// Paints the frames of one route over a backdrop (the land), each frame a
// copy of a kept picture plus what moves:
// - drawing out, the kept picture holds the curves drawn so far; a frame adds
//   only the newly revealed stretch of each curve, copied from a picture of
//   the whole route drawn once, then paints the arrows and markers of the frame.
//   Both pictures are prepared a slice per frame (rows of backdrop, then
//   curves), so that no frame stalls on a large map or a route of many exits;
//   until they are ready a frame shows the arrows and markers alone, and the
//   frame that readies them catches the curves up to the reveal;
// - once revealed only the arrows move, so the kept picture (the whole
//   route's picture with the still marks over it) holds all the rest and a
//   frame adds the running arrows. That resting picture is a third one,
//   prepared a slice per frame while the route is still drawn out once the
//   other two are ready (rows of the whole route's picture, then the resting
//   arrows, then the labels, each laid out in turn; at most half a slice a
//   frame, as it has the rest of the draw-out to be ready), so that the first
//   resting frame does not stall on a route of many labels either; what is
//   left of it when the reveal ends is done then.
// Pictures are kept per plan, size and backdrop; a new plan of the same size
// draws over the pictures of the last one rather than allocating new ones.
class RouteFramePainter {
 public:
  // What a draw-out frame spends on preparing its pictures, in pixels of
  // picture: a row of backdrop costs its width, a curve its length (its
  // control polygon's) times kCurveWork, a resting arrow kArrowWork and a
  // label kLabelWork (laying it out, its plate, dot and text). At least one
  // row, curve, arrow or label a frame.
  static constexpr double kSliceWork = 1840.0 * 64;
  static constexpr double kCurveWork = 16;
  static constexpr double kArrowWork = 600;
  static constexpr double kLabelWork = 6000;

  void setSliceWork(double pixels) { m_sliceWork = pixels; }
  // The next frame prepares its pictures whole: a jump to a reveal, as a
  // screenshot makes, shows its curves at once.
  void prepareAtOnce() { m_atOnce = true; }
  // The picture under the route, at the size painted; none paints the route
  // over what the painter already holds.
  void setBackdrop(const QPixmap& backdrop);
  // `plan` must stay unchanged while `planVersion` does.
  void paint(QPainter& painter, const RoutePlan& plan, std::uint64_t planVersion, double reveal, double flow,
             QSize size, qreal devicePixelRatio = 1);
  // How often a resting picture was begun.
  int stillRenders() const { return m_stillRenders; }
  // How often the whole route was drawn for a draw-out.
  int wholeRenders() const { return m_wholeRenders; }
  // Whether the draw-out's pictures are prepared, so that the curves show.
  bool ready() const;
  // Whether the resting picture is prepared, so that the first resting frame
  // only copies it.
  bool restReady() const;

 private:
  // A picture and how many of its rows hold the backdrop so far; a fresh
  // one (newly allocated) is filled a slice of rows at a time.
  struct Picture {
    QImage image;
    int rows = 0;
    bool fresh = true;
  };
  void keep(std::uint64_t planVersion, QSize size, qreal devicePixelRatio);
  void startPicture(Picture& picture);
  // Each spends from `budget` and answers whether its part is done.
  // Fills the picture's rows from `source`, or from the backdrop when none.
  bool fillSlice(Picture& picture, const QImage* source, double& budget);
  bool prepareWhole(const RoutePlan& plan, double& budget);
  bool prepare(const RoutePlan& plan, double& budget);
  void beginRest(const RoutePlan& plan);
  void dropDrawOut();
  bool prepareRest(const RoutePlan& plan, double& budget);
  void paintDrawingOut(QPainter& painter, const RoutePlan& plan, double reveal, double flow, double budget);
  void paintStill(QPainter& painter, const RoutePlan& plan, double flow);

  QPixmap m_backdrop;
  std::optional<std::uint64_t> m_version;
  QSize m_size;
  qreal m_dpr = 1;
  double m_sliceWork = kSliceWork;
  bool m_atOnce = false;
  // Pictures of the last plan at this size, to draw over.
  std::vector<QImage> m_spares;
  // Once revealed: everything but the running arrows.
  QImage m_still;
  RouteDisplayList m_stillList;
  // Drawing out: the whole route (its curves, the first m_wholePainted of
  // them drawn so far), the part shown so far, and how far each curve of the
  // frame's list is shown (the lists only grow as the reveal does).
  Picture m_whole;
  std::vector<RouteCurve> m_wholeCurves;
  std::size_t m_wholePainted = 0;
  Picture m_drawn;
  std::vector<double> m_extents;
  double m_lastReveal = 0;
  // The resting picture in the making: its display list (the resting arrows,
  // the first m_restArrows of them painted; the labels placed and painted so
  // far), the labels still to place, and where they are placed.
  Picture m_rest;
  RouteDisplayList m_restList;
  std::size_t m_restArrows = 0;
  std::vector<RouteMarkerRequest> m_restLabels;
  std::optional<RouteLabelPlacer> m_restPlacer;
  int m_stillRenders = 0;
  int m_wholeRenders = 0;
};

// The labels' font: "Inter" 10, weight 600, the platform's fallback when missing.
QFont routeLabelFont();

}  // namespace zelk
