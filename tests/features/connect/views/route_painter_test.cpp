#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "features/connect/views/route_painter.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/features/connect/views/geo_fixtures.h"

namespace zelk::test {
namespace {

RouteLabels routeLabels() {
  return {QStringLiteral("Source"), QStringLiteral("Front"),       QStringLiteral("Relay"),
          QStringLiteral("Node"),   QStringLiteral("Recent node"), QStringLiteral("Exit")};
}

RouteInputs routeInputs() {
  RouteInputs in;
  in.labels = routeLabels();
  return in;
}

const QSizeF kBox(1000, 500);

QString firstMarkerLine(const RouteMarker& m) { return m.lines.isEmpty() ? QString() : m.lines.front(); }

TEST(RoutePainter, ProjectsLongitudeAcrossAndClampsLatitude) {
  struct Case {
    double lat, lon;
    QPointF expected;
  };
  const Case cases[] = {
      {85, -180, {0, 0}},   {-65, 180, {1000, 500}}, {90, 0, {500, 0}},
      {-90, 0, {500, 500}}, {10, 90, {750, 250}},
  };
  for (const Case& c : cases) {
    OutletGeoPoint p;
    p.latitude = c.lat;
    p.longitude = c.lon;
    EXPECT_EQ(routePosition(p, kBox), c.expected) << c.lat << "," << c.lon;
  }
  OutletGeoPoint broken;
  broken.latitude = std::nan("");
  broken.longitude = INFINITY;
  const QPointF at = routePosition(broken, kBox);
  EXPECT_TRUE(std::isfinite(at.x()) && std::isfinite(at.y()));
}

TEST(RoutePainter, TwoStopsDrawHalfTheCurveThenTheNodeAndRunningArrows) {
  RouteInputs in = routeInputs();
  in.source = kBerlin;
  in.exitNode = kSingapore;
  const RoutePlan plan = planRoute(in);
  ASSERT_EQ(plan.stops.size(), 2u);
  EXPECT_EQ(plan.segmentCount, 1);
  EXPECT_EQ(plan.stops[1].label, QStringLiteral("Node"));

  const RouteDisplayList half = routeDisplayList(plan, 0.5, 0, kBox);
  ASSERT_EQ(half.curves.size(), 1u);
  ASSERT_EQ(half.arrows.size(), 1u);  // at the drawing tip
  EXPECT_EQ(half.arrows[0].at, half.curves[0].end);
  EXPECT_DOUBLE_EQ(half.arrows[0].opacity, 1.0);
  ASSERT_EQ(half.markers.size(), 1u);  // the node is not reached yet
  EXPECT_EQ(firstMarkerLine(half.markers[0]), QStringLiteral("Source · Berlin"));

  const RouteDisplayList full = routeDisplayList(plan, 1.0, 0.3, kBox);
  EXPECT_EQ(full.curves[0].end, routePosition(kSingapore, kBox));
  ASSERT_EQ(full.arrows.size(), 2u);  // resting at 0.58 and running
  EXPECT_DOUBLE_EQ(full.arrows[0].opacity, 0.52);
  EXPECT_DOUBLE_EQ(full.arrows[1].opacity, 1.0);
  EXPECT_EQ(full.markers.size(), 2u);
  // The control point lifts the curve: its middle lies above the chord.
  const QPointF a = full.curves[0].start, b = full.curves[0].end;
  EXPECT_LT(full.curves[0].control.y(), (a.y() + b.y()) / 2);
}

TEST(RoutePainter, ASegmentShorterThanTwelvePixelsIsNotDrawnButItsMarkersAre) {
  RouteInputs in = routeInputs();
  in.source = kBerlin;
  in.exitNode = geoPlace("203.0.113.2", "Potsdam", 52.4, 13.1, "DE");
  const RouteDisplayList list = routeDisplayList(planRoute(in), 1.0, 0.5, kBox);
  EXPECT_TRUE(list.curves.empty());
  EXPECT_TRUE(list.arrows.empty());
  EXPECT_EQ(list.markers.size(), 2u);
}

TEST(RoutePainter, RelayNodeIsAmberUnlessTheLatestExitIsInItsRegion) {
  struct Case {
    std::vector<OutletGeoPoint> exits;
    std::optional<QString> latest;
    QString label;
    QColor color;
    int regionMarkers;
  };
  const Case cases[] = {
      {{kTokyoA}, kTokyoA.ip, QStringLiteral("Relay"), RouteColors::amber, 1},
      // The node's own address seen as an exit beside Tokyo: blue when latest.
      {{kSingapore, kTokyoA}, kSingapore.ip, QStringLiteral("Relay / Exit"), RouteColors::blue, 1},
      {{kSingapore, kTokyoA}, kTokyoA.ip, QStringLiteral("Relay / Exit"), RouteColors::amber, 1},
      // Only its own address seen: no relay, labelled as the exit.
      {{kSingapore}, kSingapore.ip, QStringLiteral("Exit"), RouteColors::blue, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.toStdString());
    RouteInputs in = routeInputs();
    in.source = kBerlin;
    in.exitNode = kSingapore;
    in.exits = c.exits;
    in.latestExitIp = c.latest;
    const RoutePlan plan = planRoute(in);
    ASSERT_EQ(plan.stops.size(), 2u);
    EXPECT_EQ(plan.stops[1].label, c.label);
    EXPECT_EQ(plan.stops[1].color, c.color);
    EXPECT_EQ(static_cast<int>(plan.otherRegions.size()), c.regionMarkers);
    if (c.regionMarkers == 0) continue;
    // n = 2: the Tokyo marker waits until the fan is fully drawn.
    const RouteDisplayList before = routeDisplayList(plan, 0.9, 0, kBox);
    EXPECT_EQ(before.markers.size(), 2u);
    const RouteDisplayList after = routeDisplayList(plan, 1.0, 0, kBox);
    ASSERT_EQ(after.markers.size(), 3u);
    EXPECT_EQ(firstMarkerLine(after.markers[2]), QStringLiteral("Exit · Tokyo"));
  }
}

TEST(RoutePainter, ExitsInOnePlaceShareOneMarkerCutToTheMapHeight) {
  RouteInputs in = routeInputs();
  in.exits = {kTokyoC, kTokyoA, kTokyoB};
  in.latestExitIp = kTokyoB.ip;
  const RoutePlan plan = planRoute(in);
  ASSERT_EQ(plan.otherRegions.size(), 1u);
  // No stops at all: the region shows at once, without a route.
  const RouteDisplayList big = routeDisplayList(plan, 0, 0, kBox);
  EXPECT_TRUE(big.curves.empty());
  ASSERT_EQ(big.markers.size(), 1u);
  EXPECT_EQ(big.markers[0].lines,
            (QStringList{QStringLiteral("Exit · Tokyo (3 IP)"), kTokyoA.ip, kTokyoB.ip, kTokyoC.ip}));
  EXPECT_EQ(big.markers[0].color.alphaF(), 1.0f);
  // 56 high: floor(56 / 14) - 1 = 3 lines, the last one ending in "…".
  const RouteDisplayList small = routeDisplayList(plan, 0, 0, QSizeF(112, 56));
  ASSERT_EQ(small.markers[0].lines.size(), 3);
  EXPECT_TRUE(small.markers[0].lines[2].endsWith(QStringLiteral("…")));
}

TEST(RoutePainter, LoadBalancingFansFromTheLastStopAndMarksTheRecentNode) {
  RouteInputs in = routeInputs();
  in.loadBalancing = true;
  in.source = kBerlin;
  in.front = kFrankfurt;
  in.exitNode = kSingapore;
  in.exits = {kTokyoA, kSingapore, kSydney};
  in.latestExitIp = kTokyoA.ip;
  const RoutePlan plan = planRoute(in);
  ASSERT_EQ(plan.stops.size(), 2u);  // source and front, no node stop
  EXPECT_EQ(plan.otherRegions.size(), 3u);
  EXPECT_EQ(plan.segmentCount, 2);
  const RouteDisplayList list = routeDisplayList(plan, 1.0, 0.75, kBox);
  // Frankfurt -> each of the three regions, plus Berlin -> Frankfurt.
  ASSERT_EQ(list.curves.size(), 4u);
  for (std::size_t i = 1; i < list.curves.size(); ++i) {
    EXPECT_EQ(list.curves[i].start, routePosition(kFrankfurt, kBox));
  }
  // Only the fan towards the latest exit is at full strength.
  int strong = 0;
  for (std::size_t i = 1; i < list.curves.size(); ++i) strong += list.curves[i].opacity == 0.65;
  EXPECT_EQ(strong, 1);
  // Flow 0.75 of 2 segments: the running arrows are on the fan (g = 0.5).
  int running = 0;
  for (const RouteArrow& a : list.arrows) running += a.opacity == 1.0 || a.opacity == 0.5;
  EXPECT_EQ(running, 3);
  ASSERT_EQ(list.markers.size(), 2u + 3u + 1u);
  EXPECT_EQ(firstMarkerLine(list.markers.back()), QStringLiteral("Recent node · Singapore"));
  EXPECT_EQ(list.markers.back().color, RouteColors::amber);
  // Labels keep apart: no two plates overlap.
  for (std::size_t i = 0; i < list.markers.size(); ++i) {
    for (std::size_t j = i + 1; j < list.markers.size(); ++j) {
      EXPECT_FALSE(list.markers[i].textRect.intersects(list.markers[j].textRect)) << i << " " << j;
    }
  }
}

TEST(RoutePainter, LabelsStayInsideTheBoxAndOutsideTextStaysOneLine) {
  RouteInputs in = routeInputs();
  OutletGeoPoint edge = geoPlace("203.0.113.5", "", 85, 180);
  edge.city = QStringLiteral("Far\nEast <img src=x>") + QString(1'000'000, QLatin1Char('x'));
  in.source = edge;
  const RouteDisplayList list = routeDisplayList(planRoute(in), 1, 0, kBox);
  ASSERT_EQ(list.markers.size(), 1u);
  const QRectF r = list.markers[0].textRect;
  EXPECT_GE(r.left(), 4);
  EXPECT_GE(r.top(), 4);
  EXPECT_LE(r.right(), kBox.width() - 8);
  EXPECT_LE(r.width(), 224);
  ASSERT_EQ(list.markers[0].lines.size(), 2);
  EXPECT_TRUE(list.markers[0].lines[0].startsWith(QStringLiteral("Source · Far East <img")));
  EXPECT_TRUE(list.markers[0].lines[0].endsWith(QStringLiteral("…")));
}

TEST(RoutePainter, SegmentExtentAndRelayTest) {
  EXPECT_EQ(outletRouteSegmentExtent(0, 0, 1), 0);
  EXPECT_EQ(outletRouteSegmentExtent(1, 2, 0.75), 0.5);
  EXPECT_EQ(outletRouteSegmentExtent(1, 2, 0.25), 0);
  EXPECT_EQ(outletRouteSegmentExtent(0, 1, 2), 1);
  EXPECT_FALSE(outletNodeIsRelay(std::nullopt, {kTokyoA}));
  EXPECT_FALSE(outletNodeIsRelay(kSingapore, {kSingapore}));
  EXPECT_TRUE(outletNodeIsRelay(kSingapore, {kSingapore, kTokyoA}));
}

TEST(RoutePainter, RevealedRouteIsKeptAsAPictureAndOnlyTheArrowsMove) {
  RouteInputs in = routeInputs();
  in.source = kBerlin;
  in.exitNode = kSingapore;
  in.exits = {kTokyoA, kSydney};
  in.latestExitIp = kTokyoA.ip;
  const RoutePlan plan = planRoute(in);
  const QSize size(800, 400);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  RouteFramePainter frames;
  std::vector<QImage> shown;
  for (double flow : {0.1, 0.5, 0.9}) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    frames.paint(painter, plan, 1, 1.0, flow, size);
    shown.push_back(image.copy());
    // The running arrows drawn over the picture are those of the full list.
    const RouteDisplayList list = routeDisplayList(plan, 1.0, flow, QSizeF(size));
    const std::vector<RouteArrow> running = routeRunningArrows(list.drawn, list.segmentCount, flow);
    ASSERT_EQ(running.size(), list.runningArrows);
    EXPECT_FALSE(running.empty()) << "an arrow runs along some segment at every flow";
    for (std::size_t i = 0; i < running.size(); ++i) {
      EXPECT_EQ(running[i].at, list.arrows[list.arrows.size() - running.size() + i].at);
    }
  }
  EXPECT_EQ(frames.stillRenders(), 1);
  EXPECT_NE(shown[0], shown[1]) << "the arrows move";
  EXPECT_NE(shown[1], shown[2]);
  {
    QPainter painter(&image);
    frames.paint(painter, plan, 2, 1.0, 0.2, size);             // a new plan
    frames.paint(painter, plan, 2, 1.0, 0.2, QSize(600, 300));  // a new size
    frames.paint(painter, plan, 2, 0.5, 0.0, QSize(600, 300));  // drawing out: nothing kept
  }
  EXPECT_EQ(frames.stillRenders(), 3);
}

// A relay in Singapore fanning out to Tokyo and Sydney (and any further
// exits), over a plain backdrop.
struct DrawOut {
  RoutePlan plan;
  QPixmap backdrop{QSize(1000, 500)};
  explicit DrawOut(const std::vector<OutletGeoPoint>& moreExits = {}) {
    RouteInputs in = routeInputs();
    in.source = kBerlin;
    in.exitNode = kSingapore;
    in.exits = {kTokyoA, kSydney};
    in.exits.insert(in.exits.end(), moreExits.begin(), moreExits.end());
    in.latestExitIp = kTokyoA.ip;
    plan = planRoute(in);
    backdrop.fill(QColor(0x0F, 0x17, 0x2A));
  }
  QImage frame(RouteFramePainter& frames, double reveal, std::uint64_t version = 1) const {
    QImage image(backdrop.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);  // what the painter leaves unpainted shows
    QPainter painter(&image);
    frames.setBackdrop(backdrop);
    frames.paint(painter, plan, version, reveal, 0, backdrop.size());
    return image;
  }
};

// A frame painter that prepares its pictures whole in the first frame.
struct AtOnce : RouteFramePainter {
  AtOnce() { setSliceWork(std::numeric_limits<double>::infinity()); }
};

QPointF onCurve(const RouteCurve& c, double s) {
  return (1 - s) * (1 - s) * c.start + 2 * (1 - s) * s * c.wholeControl + s * s * c.wholeEnd;
}

// Whether a point lies clear of the frame's arrows and label plates.
bool clearOfMarks(const RouteDisplayList& list, QPointF p) {
  for (const RouteArrow& a : list.arrows) {
    if (std::hypot(a.at.x() - p.x(), a.at.y() - p.y()) < 14) return false;
  }
  for (const RouteMarker& m : list.markers) {
    if (m.plate().adjusted(-3, -3, 3, 3).contains(p) || std::hypot(m.at.x() - p.x(), m.at.y() - p.y()) < 10)
      return false;
  }
  return true;
}

int differingPixels(const QImage& a, const QImage& b) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) count += a.pixel(x, y) != b.pixel(x, y);
  }
  return count;
}

TEST(RoutePainter, DrawingOutFrameByFrameGivesThePictureOfOneFrameAndNothingAhead) {
  const DrawOut route;
  RouteFramePainter stepped;
  QImage steps;
  for (int i = 0; i <= 12; ++i) steps = route.frame(stepped, i * 0.05);
  EXPECT_EQ(stepped.wholeRenders(), 1) << "the whole route is drawn once per draw-out";
  EXPECT_TRUE(stepped.ready());
  AtOnce once;
  const QImage direct = route.frame(once, 0.6);
  EXPECT_EQ(differingPixels(steps, direct), 0);

  // At 0.6 the chain to Singapore is drawn and the fan a fifth of the way.
  const RouteDisplayList list = routeDisplayList(route.plan, 0.6, 0, kBox);
  const RouteDisplayList whole = routeDisplayList(route.plan, 1.0, 0, kBox);
  ASSERT_EQ(whole.curves.size(), 3u);
  const QRgb sea = route.backdrop.toImage().pixel(0, 0);
  int drawn = 0, ahead = 0;
  for (double s = 0.3; s <= 0.95; s += 0.01) {
    const QPointF chain = onCurve(whole.curves[0], s);
    if (clearOfMarks(list, chain)) drawn += steps.pixel(chain.toPoint()) != sea;
    for (const RouteCurve& fan : {whole.curves[1], whole.curves[2]}) {
      const QPointF p = onCurve(fan, std::max(s, 0.4));
      if (clearOfMarks(list, p)) ahead += steps.pixel(p.toPoint()) != sea;
    }
  }
  EXPECT_GT(drawn, 40);
  EXPECT_EQ(ahead, 0) << "nothing is drawn ahead of the tips";
  EXPECT_EQ(steps.pixel(0, 0), sea) << "the backdrop under everything";
}

TEST(RoutePainter, ADrawOutStartsAfreshForANewPlanBackdropOrAnEarlierReveal) {
  struct Case {
    const char* what;
    double reveal;
    std::uint64_t version;
    bool newBackdrop;
    int wholeRenders;
  };
  const Case cases[] = {
      {"the same draw-out goes on", 0.7, 1, false, 1},
      {"a new plan", 0.7, 2, false, 2},
      {"drawn out again from the start", 0.3, 1, false, 1},
      {"a new backdrop", 0.7, 1, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DrawOut route;
    AtOnce frames;
    route.frame(frames, 0.6);
    if (c.newBackdrop) {
      route.backdrop = QPixmap(route.backdrop.size());
      route.backdrop.fill(Qt::darkGreen);
    }
    const QImage next = route.frame(frames, c.reveal, c.version);
    EXPECT_EQ(frames.wholeRenders(), c.wholeRenders);
    // Whatever came before, the frame is the one a fresh painter draws.
    AtOnce fresh;
    EXPECT_EQ(differingPixels(next, route.frame(fresh, c.reveal, c.version)), 0);
  }
}

// The pictures of a draw-out are prepared a slice per frame: rows of the
// backdrop, then the curves. Until they are ready a frame shows the backdrop,
// the arrows and the markers only; from then on every frame, and the resting
// picture after the draw-out, is the one preparing everything at once gives.
// A new draw-out of the same size draws over the last one's pictures at once.
TEST(RoutePainter, PicturesPreparedInSlicesShowOnceReadyExactlyAsPreparedAtOnce) {
  const DrawOut route;
  const auto marksOnly = [&](double reveal) {
    QImage image(route.backdrop.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, route.backdrop);
    paintRouteMarks(painter, routeDisplayList(route.plan, reveal, 0, kBox));
    return image;
  };
  RouteFramePainter sliced;
  sliced.setSliceWork(250.0 * route.backdrop.width());  // 250 rows a frame
  int unready = 0;
  for (int i = 1; i <= 12; ++i) {
    const double reveal = i * 0.05;
    SCOPED_TRACE(::testing::Message() << "reveal " << reveal);
    const QImage frame = route.frame(sliced, reveal);
    if (!sliced.ready()) {
      ++unready;
      EXPECT_EQ(differingPixels(frame, marksOnly(reveal)), 0) << "nothing from a part-prepared picture";
    } else {
      AtOnce atOnce;
      EXPECT_EQ(differingPixels(frame, route.frame(atOnce, reveal)), 0);
    }
  }
  EXPECT_GE(unready, 2) << "two 500-row pictures take four frames or more";
  EXPECT_TRUE(sliced.ready());
  EXPECT_EQ(sliced.wholeRenders(), 1);

  // Revealed: the curves, the resting arrows and the markers, then the running arrows.
  const QImage still = route.frame(sliced, 1.0);
  RouteDisplayList resting = routeDisplayList(route.plan, 1.0, 0, kBox);
  const std::vector<RouteArrow> running(resting.arrows.end() - std::ptrdiff_t(resting.runningArrows),
                                        resting.arrows.end());
  resting.arrows.resize(resting.arrows.size() - resting.runningArrows);
  QImage opaque(route.backdrop.size(), QImage::Format_RGB32);  // as over the land
  {
    QPainter painter(&opaque);
    painter.drawPixmap(0, 0, route.backdrop);
    paintRouteDisplayList(painter, resting);
  }
  QImage expected(route.backdrop.size(), QImage::Format_ARGB32_Premultiplied);
  {
    QPainter painter(&expected);
    painter.drawImage(0, 0, opaque);
    paintRouteArrows(painter, running);
  }
  EXPECT_EQ(differingPixels(still, expected), 0);

  // The next plan draws over the pictures of this one: none of it stays.
  const QImage again = route.frame(sliced, 0.05, 2);
  EXPECT_TRUE(sliced.ready());
  AtOnce atOnce;
  EXPECT_EQ(differingPixels(again, route.frame(atOnce, 0.05, 2)), 0);
}

// Once the draw-out's pictures are ready, the resting picture follows a slice
// per frame: rows of the whole route's picture, the resting arrows, then the
// labels, each placed clear of those before it. The first resting frame
// copies it; wherever the draw-out stopped, what it shows is what preparing
// everything at once gives.
TEST(RoutePainter, RestingPicturePreparedInSlicesShowsAsPreparedAtOnce) {
  // Labels crowded in Europe and East Asia, so that each one's place depends
  // on those placed before it.
  const DrawOut route({kFrankfurt, geoPlace("203.0.113.30", "Paris", 48.9, 2.35, "FR"),
                       geoPlace("192.0.2.20", "Osaka", 34.7, 135.5, "JP"),
                       geoPlace("192.0.2.21", "Seoul", 37.6, 127.0, "KR"),
                       geoPlace("198.51.100.50", "Melbourne", -37.8, 145.0, "AU")});
  ASSERT_GE(routeDisplayList(route.plan, 1.0, 0, kBox).markers.size(), 8u);
  AtOnce atOnce;
  const QImage expected = route.frame(atOnce, 1.0);
  enum class StopAt { curvesShow, midway, restReady };
  const struct {
    const char* what;
    StopAt stop;
  } cases[] = {
      {"stopped once the curves show", StopAt::curvesShow},
      {"stopped midway through the resting picture", StopAt::midway},
      {"stopped once the resting picture is ready", StopAt::restReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteFramePainter sliced;
    // Ten rows a frame, five for the resting picture, less than a label's
    // worth: each step takes frames, the labels one a frame.
    sliced.setSliceWork(10 * route.backdrop.width());
    int frame = 0, readyAt = -1;
    for (; frame < 1000; ++frame) {
      route.frame(sliced, frame / 1000.0);
      if (readyAt < 0 && sliced.ready()) readyAt = frame;
      if (c.stop == StopAt::curvesShow && readyAt >= 0) break;
      if (c.stop == StopAt::midway && readyAt >= 0 && frame - readyAt == 104) break;
      if (sliced.restReady()) break;
    }
    ASSERT_GE(readyAt, 0);
    EXPECT_EQ(sliced.restReady(), c.stop == StopAt::restReady);
    if (c.stop == StopAt::restReady) {
      EXPECT_GT(frame - readyAt, 100) << "a slice of rows a frame, then the marks";
      EXPECT_LT(frame, 1000) << "ready well before the draw-out ends";
    }
    EXPECT_EQ(differingPixels(route.frame(sliced, 1.0), expected), 0);
    EXPECT_EQ(sliced.stillRenders(), 1) << "one resting picture, begun once";
  }
}

}  // namespace
}  // namespace zelk::test
