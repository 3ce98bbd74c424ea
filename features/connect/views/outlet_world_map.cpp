/*
 * Draws a rounded dashboard card with a world picture, an animated route over it and a one-line
 * legend. New state enters through setVm() or rebuild() and reaches build(), which compares two
 * keys and queues load() or loadSource() when one of them changed. Those coroutines, with
 * sampleEgress(), fill the located points and exits; syncRoute() then decides whether the route
 * animation restarts, while build() refreshes the legend and the route plan. Generation counters
 * let a newer load or route overtake an older one. After a co_await, the shared m_alive flag must
 * be read before any member, because the view may have been destroyed meanwhile.
 */
#include "features/connect/views/outlet_world_map.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QDebug>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSvgRenderer>

#include "ui/theme/theme.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/state/desktop_connection_controller.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

const QColor kCardColor(0x0F, 0x17, 0x2A);
// Equal to the card colour, so the edges of the opaque map box do not show against the card.
// Changing one of the two alone makes the box appear as a rectangle.
const QColor kSeaColor(0x0F, 0x17, 0x2A);
const QColor kLegendGrey(0x94, 0xA3, 0xB8);
constexpr int kLegendInset = 12;
constexpr int kCardRadius = 14;
const QString kLegendJoin = QStringLiteral("  →  ");

QString legendPlace(const OutletGeoPoint& point) { return routePlaceName(point); }

}  // namespace

// Walks the "now" names from "Proxy" until a name has no usable "now" of its own; that name is the
// leaf. With Proxy → A, A → B and no "now" for B, the result is B. A name absent from the table
// therefore also counts as a leaf.
std::optional<QString> activeProxyLeaf(const Json& proxies) {
  if (!proxies.is_object()) return std::nullopt;
  const Json* table = &proxies;
  // The controller answers {"proxies": {...}}; a bare table is read as well.
  if (proxies.contains("proxies") && proxies["proxies"].is_object()) table = &proxies["proxies"];
  // A missing entry, an entry that is no object and an empty or non-text "now" all give nullopt.
  // For "Proxy" that means no selection; further down the chain it marks the end.
  auto nowOf = [&](const std::string& name) -> std::optional<std::string> {
    const auto entry = table->find(name);
    if (entry == table->end() || !entry->is_object()) return std::nullopt;
    const auto now = entry->find("now");
    if (now == entry->end() || !now->is_string() || now->get<std::string>().empty()) return std::nullopt;
    return now->get<std::string>();
  };
  std::optional<std::string> current = nowOf("Proxy");
  if (!current) return std::nullopt;
  std::set<std::string> seen = {"Proxy"};
  while (true) {
    if (!seen.insert(*current).second) return std::nullopt;  // a cycle names no leaf
    const std::optional<std::string> next = nowOf(*current);
    if (!next) return QString::fromStdString(*current);
    current = next;
  }
}

// A group with an id keeps its key when it is renamed or its members change, for example
// "group:7". Without an id the key is built from name and members, as in "group:EU:3,5", so
// another member order gives another key.
QString groupEgressIdentity(const NodeGroup& group) {
  if (group.id) return QStringLiteral("group:") + QString::number(*group.id);
  QStringList ids;
  for (std::int64_t id : group.nodeIds) ids.push_back(QString::number(id));
  return QStringLiteral("group:") + group.name + QLatin1Char(':') + ids.join(QLatin1Char(','));
}

// ---- the route layer: the land pixmap and the route over it ----

class OutletWorldMap::Layer final : public QWidget {
 public:
  explicit Layer(OutletWorldMap& map) : QWidget(&map), m_map(map) {
    setObjectName(QStringLiteral("outletWorldMapBox"));
    // Qt does not clear the background of an opaque widget, so the painting has to cover the whole
    // box. The backdrop from landPixmap() is filled with the sea colour first for that reason.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setLayoutDirection(Qt::LeftToRight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The route painter copies its kept picture of land and route whole.
    m_map.paintRoute(p, size());
  }

 private:
  OutletWorldMap& m_map;
};

// ---- the legend line ----

class OutletWorldMap::Legend final : public QWidget {
 public:
  explicit Legend(OutletWorldMap& map) : QWidget(&map), m_map(map) {
    setObjectName(QStringLiteral("outletWorldMapLegend"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setLayoutDirection(Qt::LeftToRight);
    setFont(AppTheme::shared().font(12, QFont::DemiBold));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setLayoutDirection(Qt::LeftToRight);
    const QFontMetricsF metrics(font());
    double x = 0;
    // The baseline that centres the text vertically. At height 20, ascent 12 and descent 4 it is
    // 14, so the glyphs span 2 to 18.
    const double y = (height() + metrics.ascent() - metrics.descent()) / 2;
    const double right = width();
    // Draws one piece at x and returns whether the next one may follow. With right at 100, x at 80
    // and a 30 wide text, the text is elided into the remaining 20, x becomes 100 and false ends
    // the loop below.
    auto run = [&](const QString& text, const QColor& color) {
      if (x >= right) return false;
      const double advance = metrics.horizontalAdvance(text);
      p.setPen(color);
      if (x + advance <= right) {
        p.drawText(QPointF(x, y), text);
        x += advance;
        return true;
      }
      // The line is cut with an ellipsis where it runs out of room.
      p.drawText(QPointF(x, y), metrics.elidedText(text, Qt::ElideRight, right - x));
      x = right;
      return false;
    };
    const auto& entries = m_map.legend();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0 && !run(kLegendJoin, kLegendGrey)) break;
      if (!run(entries[i].text, entries[i].color)) break;
    }
  }

 private:
  OutletWorldMap& m_map;
};

// ---- the map ----

OutletWorldMap::OutletWorldMap(OutletWorldMapSources sources, Clock& clock, QWidget* parent)
    : QWidget(parent),
      m_sources(std::move(sources)),
      m_clock(clock),
      m_tickTimer(clock.createTimer()),
      m_frameTimer(clock.createTimer()) {
  setObjectName(QStringLiteral("outletWorldMap"));
  // The map's geometry is the same in every language.
  setLayoutDirection(Qt::LeftToRight);
  setMinimumSize(120, 60);
  if (!m_sources.landSvgPath.isEmpty()) {
    m_land = std::make_unique<QSvgRenderer>(m_sources.landSvgPath);
    m_land->setAspectRatioMode(Qt::IgnoreAspectRatio);
  }
  // Both children must exist before build() runs, since composing the legend and planning the
  // route read their font, geometry and size. The Qt parent owns them.
  m_layer = new Layer(*this);
  m_legendView = new Legend(*this);
  // The tick starts when the map is first shown.
  build();
}

OutletWorldMap::~OutletWorldMap() {
  // A load or sampling still running sees this and stops touching the view.
  *m_alive = false;
  ++m_loadGeneration;
  m_tickTimer->stop();
  m_frameTimer->stop();
}

bool OutletWorldMap::connected() const { return m_vm.status == MihomoStatus::connected; }

bool OutletWorldMap::loadBalancing() const {
  return m_vm.group && m_vm.group->strategy == NodeGroupStrategy::loadBalance;
}

QString OutletWorldMap::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

RouteLabels OutletWorldMap::labels() const {
  return {text("Source", "源"), text("Front", "前置"),           text("Relay", "中转"),
          text("Node", "节点"), text("Recent node", "最近节点"), text("Exit", "落地")};
}

// The route is synced before build() when the connection state flips, so a disconnect stops the
// animation at once instead of waiting for the queued load().
void OutletWorldMap::setVm(const DashboardVm& vm) {
  const bool wasConnected = connected();
  m_vm = vm;
  if (wasConnected != connected()) syncRoute();
  build();
}

void OutletWorldMap::rebuild() { build(); }

void OutletWorldMap::post(std::function<void()> work) {
  // Runs after the current frame; dropped with the view.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// Each key is stored before its load is posted. load() and loadSource() call build() themselves,
// and they then find the keys equal and queue nothing more unless an input changed in between.
void OutletWorldMap::build() {
  const std::optional<int> port =
      m_sources.sourceGeoProxyPort ? m_sources.sourceGeoProxyPort() : std::nullopt;
  const SourceKey sourceKey{m_vm.status, m_vm.tunnelMode, port};
  if (m_sourceKey != sourceKey) {
    m_sourceKey = sourceKey;
    // A loadSource() still waiting for the old key sees a different generation when it resumes and
    // drops its point, so it cannot bring back the source cleared on the next line.
    ++m_sourceGeneration;
    m_source.reset();
    // Several builds in one frame post one load: only the newest runs.
    const std::uint64_t ticket = ++m_postedSourceLoads;
    post([this, ticket] {
      if (ticket == m_postedSourceLoads) SharedResult<>::run(loadSource());
    });
  }
  // Ids are compared here, not contents. When no group is set, a node edited under the same id is
  // picked up by the periodic load(false) from onTick().
  const OutletKey outletKey{connected(), m_vm.node ? std::optional(m_vm.node->id) : std::nullopt,
                            m_vm.group ? m_vm.group->id : std::nullopt,
                            m_vm.frontProxyNode ? std::optional(m_vm.frontProxyNode->id) : std::nullopt};
  if (m_outletKey != outletKey) {
    m_outletKey = outletKey;
    const std::uint64_t ticket = ++m_postedLoads;
    post([this, ticket] {
      if (ticket == m_postedLoads) SharedResult<>::run(load(true));
    });
  }
  // The legend comes first because coveredInBox(), used by routeChanged(), measures the legend
  // text as an area the route labels avoid.
  composeLegend();
  routeChanged();
}

void OutletWorldMap::clearShown() {
  m_exitNode.reset();
  m_front.reset();
  m_exits.clear();
  m_latestExit.reset();
  m_identityKey.reset();
  m_loaded = false;
}

// Locates the current outlet and its front. With clear set, the old points vanish before the
// lookups start, as the outlet is another one; without it they stay on screen until the new ones
// are in, so a periodic refresh does not flicker. A newer call raises m_loadGeneration, and this
// one then leaves at its next check.
QCoro::Task<> OutletWorldMap::load(bool clear) {
  const std::uint64_t generation = ++m_loadGeneration;
  if (!connected()) {
    // A new route generation makes a running sampleEgress() stop at its next check instead of
    // recording exits for an outlet that is gone.
    ++m_routeGeneration;
    m_lastLeaf.reset();
    clearShown();
    syncRoute();
    build();
    co_return;
  }
  if (clear) {
    ++m_routeGeneration;
    m_lastLeaf.reset();
    clearShown();
    syncRoute();
    build();
  }
  const std::shared_ptr<bool> alive = m_alive;
  // A copy, because setVm() may replace m_vm during any of the awaits below and the whole load has
  // to describe one state.
  const DashboardVm vm = m_vm;
  std::optional<Node> exitNode = vm.node;
  GroupLeaf leaf;
  if (vm.group) {
    // For a group the exit node is taken from what the core reports in use, not from the node in
    // the view model.
    exitNode.reset();
    try {
      QCoro::Task<Json> reading = m_sources.getProxies();
      const Json proxies = co_await reading;
      if (!*alive || generation != m_loadGeneration) co_return;
      const std::optional<QString> active = activeProxyLeaf(proxies);
      const std::map<QString, std::int64_t> ids = m_sources.activeProxyNodeIds();
      std::optional<QString> name = active;
      // A balanced group spreads traffic over its members, so the leaf is read from the open
      // connections. If they name none, the leaf of the previous load is kept, and failing that
      // the selected one, which stops the leaf from jumping when there is no traffic.
      if (vm.group->strategy == NodeGroupStrategy::loadBalance) {
        std::optional<QString> newest;
        try {
          QCoro::Task<Json> listing = m_sources.getConnections();
          const Json connections = co_await listing;
          if (!*alive || generation != m_loadGeneration) co_return;
          const std::set<std::int64_t> members(vm.group->nodeIds.begin(), vm.group->nodeIds.end());
          newest = latestGroupConnectionLeaf(connections, ids, members);
        } catch (...) {
          // A failed connections read is not fatal: newest stays empty and the fallback below
          // applies. The checks are repeated because the exception, too, may arrive after a
          // suspension.
          if (!*alive || generation != m_loadGeneration) co_return;
        }
        name = newest ? newest : (m_lastLeaf && m_lastLeaf->name ? m_lastLeaf->name : active);
      }
      leaf.name = name;
      if (name) {
        const auto found = ids.find(*name);
        if (found != ids.end()) leaf.nodeId = found->second;
      }
      // m_exitNode is part of the condition so that a leaf whose lookup gave no point is looked up
      // again on the next tick instead of being taken as done.
      if (!clear && m_lastLeaf && m_lastLeaf->name == leaf.name && m_lastLeaf->nodeId == leaf.nodeId &&
          m_exitNode) {
        co_return;  // the same leaf, already located
      }
      if (leaf.name) {
        const std::set<std::int64_t> members(vm.group->nodeIds.begin(), vm.group->nodeIds.end());
        std::vector<Node> matches;
        for (const Node& node : m_sources.nodes()) {
          if (!members.count(node.id)) continue;
          // The id decides when the core's name maps to one; otherwise the member's own name has
          // to match.
          if (leaf.nodeId ? node.id == *leaf.nodeId : node.name == *leaf.name) matches.push_back(node);
        }
        // Two members of one name cannot tell which one carries the traffic.
        if (matches.size() == 1) exitNode = matches.front();
      }
    } catch (...) {
      // The load goes on without an exit node: the front is still located, and the identity key
      // below falls back to the group's.
      exitNode.reset();
    }
    if (!*alive || generation != m_loadGeneration) co_return;
  }

  using Lookup = SharedResult<OutletWorldMapSources::Point>;
  const std::optional<Node> front = vm.frontProxyNode;
  // Both lookups run at once; the second is awaited after the first.
  Lookup nodeLookup = Lookup::completed(OutletWorldMapSources::Point{});
  if (exitNode) nodeLookup = Lookup::run(m_sources.resolve(exitNode->server));
  Lookup frontLookup = Lookup::completed(OutletWorldMapSources::Point{});
  if (front) frontLookup = Lookup::run(m_sources.resolve(front->server));
  OutletWorldMapSources::Point nodePoint;
  OutletWorldMapSources::Point frontPoint;
  // Each lookup has its own try block, so a failure of one leaves its point empty and keeps the
  // other's result.
  try {
    nodePoint = co_await nodeLookup;
  } catch (...) {
  }
  try {
    frontPoint = co_await frontLookup;
  } catch (...) {
  }
  if (!*alive || generation != m_loadGeneration) co_return;

  // Remembers the link the group last used, under a key such as "group_preflight_last_link_7" for
  // group id 7. m_storedLink is set before the write starts, so later loads with the same group
  // and link do not write again.
  if (vm.group && vm.group->id && exitNode && !exitNode->link.isEmpty()) {
    const std::pair<std::int64_t, QString> pair{*vm.group->id, exitNode->link};
    if (m_storedLink != pair && m_sources.writeSetting) {
      m_storedLink = pair;
      const QString key = QStringLiteral("group_preflight_last_link_") + QString::number(pair.first);
      SharedResult<> writing = m_sources.writeSetting(key, pair.second);
      // The callback captures the result and the key but not the view, so it may run after the map
      // is destroyed.
      writing.onDone([writing, key]() {
        try {
          writing.get();
        } catch (const std::exception& e) {
          qWarning().noquote() << "world map: storing" << key << "failed:" << e.what();
        } catch (...) {
          qWarning().noquote() << "world map: storing" << key << "failed";
        }
      });
    }
  }

  // There is no co_await from here to the end, so points, key and exits change together and
  // nothing can see a mix of two outlets.
  m_exitNode = nodePoint;
  m_front = frontPoint;
  // Chooses the key under which exits are kept. A balanced group shares one key, as its exits
  // belong to no single member. Otherwise the node's id, server and link form it, so an edited
  // server or link starts a separate list. A group whose node could not be determined uses the
  // group key.
  if (vm.group && vm.group->strategy == NodeGroupStrategy::loadBalance) {
    m_identityKey = groupEgressIdentity(*vm.group);
  } else if (exitNode) {
    m_identityKey = QString::number(exitNode->id) + QLatin1Char(':') + exitNode->server + QLatin1Char(':') +
                    exitNode->link;
  } else if (vm.group) {
    m_identityKey = groupEgressIdentity(*vm.group);
  } else {
    m_identityKey.reset();
  }
  m_exits = m_sources.observedEgresses(m_identityKey);
  m_latestExit = m_sources.latestEgressIp(m_identityKey);
  m_loaded = true;
  m_lastLeaf = leaf;
  syncRoute();
  build();
  // Sampling comes last because sampleEgress() returns at once while m_identityKey is unset.
  startSampling(3);
}

// Locates the user's own side. The old point stays while the lookup runs, and a lookup that throws
// or finds nothing clears it.
QCoro::Task<> OutletWorldMap::loadSource() {
  const std::uint64_t generation = ++m_sourceGeneration;
  const std::shared_ptr<bool> alive = m_alive;
  const std::optional<int> port =
      m_vm.isActive() && m_sources.sourceGeoProxyPort ? m_sources.sourceGeoProxyPort() : std::nullopt;
  // Counts as captured in any state but disconnected, provided the tunnel mode is not the system
  // proxy. The port above has a different condition, so either value can be set without the other.
  const bool captured =
      m_vm.status != MihomoStatus::disconnected && m_vm.tunnelMode != TunnelMode::systemProxy;
  OutletWorldMapSources::Point point;
  try {
    QCoro::Task<OutletWorldMapSources::Point> locating = m_sources.resolveSource(port, captured);
    point = co_await locating;
  } catch (...) {
    point.reset();
  }
  if (!*alive || generation != m_sourceGeneration) co_return;
  m_source = point;
  syncRoute();
  build();
}

void OutletWorldMap::startSampling(int samples) { SharedResult<>::run(sampleEgress(samples)); }

// Asks up to `samples` times where traffic leaves and records each point found under the key held
// at the start. m_sampling admits one run at a time. When the outlet changes, the loop is left
// with break so that the flag is cleared below; a plain return is used after the view is gone,
// when members must not be touched.
QCoro::Task<> OutletWorldMap::sampleEgress(int samples) {
  const std::optional<int> port =
      m_sources.speedTestProxyPort ? m_sources.speedTestProxyPort() : std::nullopt;
  if (m_sampling || !connected() || !m_identityKey || !port) co_return;
  m_sampling = true;
  const std::shared_ptr<bool> alive = m_alive;
  const std::uint64_t routeGeneration = m_routeGeneration;
  const QString key = *m_identityKey;
  try {
    for (int i = 0; i < samples; ++i) {
      QCoro::Task<OutletWorldMapSources::Point> sampling = m_sources.resolveEgress(*port);
      const OutletWorldMapSources::Point point = co_await sampling;
      if (!*alive) co_return;
      if (!connected() || routeGeneration != m_routeGeneration || m_identityKey != key) break;
      if (point) {
        m_exits = m_sources.recordEgress(key, *point);
        m_latestExit = point->ip;
        build();
        syncRoute();
      }
      // Waits between samples but not after the last one: three samples have two pauses of 350 ms.
      if (i + 1 < samples) {
        QCoro::Task<> waiting = m_clock.sleep(kSampleSpacing);
        co_await waiting;
        if (!*alive) co_return;
      }
    }
  } catch (...) {
    if (!*alive) co_return;
  }
  // Must be cleared before startSampling() below, or the new run would refuse to start. That
  // restart is needed because the one load() requested for the new outlet returned at once while
  // this run held the flag.
  m_sampling = false;
  // The outlet changed while this run went on: sample the new one.
  if (connected() && m_identityKey && *m_identityKey != key) startSampling(3);
}

// With a tick of 4 s, a group is read again every 4 s, a single node and the source every 20 s,
// and one exit sample is taken every 60 s. While no exit is known, sampling is tried every 20 s.
// Tick 15 satisfies both sampling conditions, and the else keeps it to one call.
void OutletWorldMap::onTick() {
  if (!connected()) return;
  ++m_tickCount;
  if (m_vm.group || m_tickCount % 5 == 0) SharedResult<>::run(load(false));
  if (m_tickCount % 5 == 0) SharedResult<>::run(loadSource());
  if (m_tickCount % 15 == 0) {
    startSampling(1);
  } else if (m_exits.empty() && m_tickCount % 5 == 0) {
    startSampling(1);
  }
}

// Restarts the reveal when the set of places on the route has changed. The points are gathered in
// travel order: source, front, exit node, exits. An exit with the node's own ip is skipped as a
// duplicate; a balanced group leaves the node out and keeps all its exits.
void OutletWorldMap::syncRoute() {
  if (!connected()) {
    resetRoute();
    return;
  }
  const bool balanced = loadBalancing();
  std::vector<const OutletGeoPoint*> points;
  if (m_source) points.push_back(&*m_source);
  if (m_front) points.push_back(&*m_front);
  if (m_exitNode && !balanced) points.push_back(&*m_exitNode);
  for (const OutletGeoPoint& exit : m_exits) {
    if (balanced || !m_exitNode || exit.ip != m_exitNode->ip) points.push_back(&exit);
  }
  // A single place has nothing to be joined to, so there is no route to animate.
  if (points.size() <= 1) {
    resetRoute();
    return;
  }
  // Seventeen significant digits tell any two different doubles apart, so the text changes exactly
  // when a point moves. An unchanged signature returns early, and the periodic reloads do not
  // restart the animation.
  QString signature;
  for (const OutletGeoPoint* p : points) {
    signature += p->ip + QLatin1Char(',') + QString::number(p->latitude, 'g', 17) + QLatin1Char(',') +
                 QString::number(p->longitude, 'g', 17) + QLatin1Char(';');
  }
  if (m_signature == signature) return;
  m_signature = signature;
  m_flow = {};
  m_reveal = {0, true};
  m_lastFrame = m_clock.monotonic();
  startFrames();
  routeChanged();
}

void OutletWorldMap::resetRoute() {
  // Without this, reconnecting with the same points would match the old signature and the reveal
  // would not play again.
  m_signature.reset();
  m_reveal = {};
  m_flow = {};
  m_frameTimer->stop();
  routeChanged();
}

// Does nothing while the map is hidden; showEvent() calls it again. The frame time is reset so
// that the time spent hidden is not counted as elapsed, which would make the animation jump.
void OutletWorldMap::startFrames() {
  if (!isVisible() || m_frameTimer->isActive() || !(m_reveal.running || m_flow.running)) return;
  m_lastFrame = m_clock.monotonic();
  m_frameTimer->start(kFrame, true, [this] { onFrame(); });
}

// Progress follows elapsed time, not the number of frames, so late frames do not slow it down. A
// 16 ms frame adds 16/3200 = 0.005 to the reveal. The flow wraps: 0.99 plus 48/2400 = 0.02 gives
// 0.01.
void OutletWorldMap::onFrame() {
  const Millis now = m_clock.monotonic();
  const double elapsed = static_cast<double>((now - m_lastFrame).count());
  m_lastFrame = now;
  if (m_reveal.running) {
    m_reveal.value = std::min(1.0, m_reveal.value + elapsed / static_cast<double>(kRevealDuration.count()));
    if (m_reveal.value >= 1) {
      m_reveal.running = false;
      // The flow starts once the reveal is complete and then loops until resetRoute() or a new
      // signature stops it.
      if (connected() && m_signature) m_flow = {0, true};
    }
  } else if (m_flow.running) {
    m_flow.value = std::fmod(m_flow.value + elapsed / static_cast<double>(kFlowDuration.count()), 1.0);
  }
  if (!m_reveal.running && !m_flow.running) m_frameTimer->stop();
  m_layer->update();
}

// Sets the values but leaves the running flags and the timer alone, so a running animation goes on
// from the values given here.
void OutletWorldMap::showAnimationAt(double reveal, double flow) {
  m_reveal.value = std::clamp(reveal, 0.0, 1.0);
  m_flow.value = std::clamp(flow, 0.0, 1.0);
  m_framePainter.prepareAtOnce();
  m_layer->update();
}

RouteInputs OutletWorldMap::routeInputs() const { return m_routeInputs; }

void OutletWorldMap::setCoveredAreas(std::vector<QRect> areas) {
  if (areas == m_covered) return;
  m_covered = std::move(areas);
  m_layer->setGeometry(mapBox());
  routeChanged();
}

// Turns covered areas from map coordinates into box coordinates, cut to the box. With the box at
// (20, 10), a 50×30 area at (0, 0) becomes 30×20 at (0, 0); areas outside the box are dropped.
std::vector<QRectF> OutletWorldMap::coveredInBox() const {
  const QRect box = mapBox();
  std::vector<QRectF> covered;
  const auto add = [&](const QRect& area) {
    const QRect inBox = area.intersected(box);
    if (!inBox.isEmpty()) covered.emplace_back(inBox.translated(-box.topLeft()));
  };
  for (const QRect& area : m_covered) add(area);
  if (m_legendView) {
    // The legend line as far as its text reaches.
    const QRect line = m_legendView->geometry();
    const int reach = QFontMetrics(m_legendView->font()).horizontalAdvance(legendText());
    add(QRect(line.topLeft(), QSize(std::min(line.width(), reach), line.height())));
  }
  return covered;
}

// Collects what the plan depends on and plans again when something differs, so calling it freely
// is cheap. While not connected the points are left out, even though the members may still hold
// them until the queued load() clears them. The raised version tells the frame painter that the
// plan is a new one.
void OutletWorldMap::routeChanged() {
  RouteInputs in;
  in.labels = labels();
  in.loadBalancing = loadBalancing();
  in.covered = coveredInBox();
  if (connected()) {
    in.source = m_source;
    in.exitNode = m_exitNode;
    in.front = m_front;
    in.exits = m_exits;
    in.latestExitIp = m_latestExit;
  }
  if (in == m_routeInputs) return;
  m_routeInputs = std::move(in);
  // Regions and stops follow the points and exits, not the animation frames.
  m_plan = planRoute(m_routeInputs);
  ++m_planVersion;
  if (m_layer) m_layer->update();
}

RouteDisplayList OutletWorldMap::currentDisplayList() const {
  return routeDisplayList(m_plan, m_reveal.value, m_flow.value, m_layer->size());
}

void OutletWorldMap::paintRoute(QPainter& painter, QSizeF size) {
  ++m_routeFrames;
  m_framePainter.setBackdrop(landPixmap(size.toSize()));
  m_framePainter.paint(painter, m_plan, m_planVersion, m_reveal.value, m_flow.value, size.toSize(),
                       painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
}

// Keeps one picture for the last size, so the SVG is rendered again after a resize and not per
// frame. Without a valid SVG the result is plain sea. The returned reference is to the member,
// whose content a call with another size replaces.
const QPixmap& OutletWorldMap::landPixmap(QSize size) {
  if (m_landPixmap.size() != size) {
    // Opaque, the sea under the land: each frame copies it rather than blends it.
    m_landPixmap = QPixmap(size);
    m_landPixmap.fill(kSeaColor);
    if (m_land && m_land->isValid()) {
      QPainter p(&m_landPixmap);
      p.setRenderHint(QPainter::Antialiasing, true);
      m_land->render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    ++m_landRenders;
  }
  return m_landPixmap;
}

void OutletWorldMap::composeLegend() {
  std::vector<OutletMapLegendEntry> entries;
  if (connected()) {
    const bool balanced = loadBalancing();
    auto entry = [](const QString& label, const OutletGeoPoint& point, const QColor& color) {
      return OutletMapLegendEntry{label + QStringLiteral(": ") + legendPlace(point), color};
    };
    if (m_source) entries.push_back(entry(text("Source", "源"), *m_source, RouteColors::source));
    if (m_front) entries.push_back(entry(text("Front", "前置"), *m_front, RouteColors::amber));
    // The loop has no break, so the last exit with the latest ip wins. If none matches, the last
    // exit in the list is shown instead.
    const OutletGeoPoint* latest = nullptr;
    for (const OutletGeoPoint& e : m_exits) {
      if (m_latestExit && e.ip == *m_latestExit) latest = &e;
    }
    const OutletGeoPoint* shown = latest ? latest : (m_exits.empty() ? nullptr : &m_exits.back());
    if (m_exitNode && !balanced) {
      const bool relay = outletNodeIsRelay(m_exitNode, m_exits);
      // A relay whose ip is not the latest exit's is labelled as such, and the exit gets its own
      // entry below. If the latest exit has the node's ip, the node is the exit and one entry
      // serves for both.
      if (relay && (!latest || latest->ip != m_exitNode->ip)) {
        entries.push_back(entry(text("Relay", "中转"), *m_exitNode, RouteColors::amber));
      } else {
        entries.push_back(
            entry(shown ? text("Exit", "落地") : text("Node", "节点"), *m_exitNode, RouteColors::blue));
      }
    }
    if (shown && !(!balanced && m_exitNode && shown->ip == m_exitNode->ip)) {
      // With two or more exits, or a balanced group, the one shown is just the latest of several,
      // hence "Recent exit".
      const QString label =
          balanced || m_exits.size() >= 2 ? text("Recent exit", "最近落地") : text("Exit", "落地");
      entries.push_back(entry(label, *shown, RouteColors::blue));
    }
  }
  // The legend never stays empty. m_loaded separates a lookup that finished without a usable place
  // from one still under way.
  if (entries.empty()) {
    QString message;
    if (!connected()) {
      message = text("Connect to show node cities", "连接后显示节点城市");
    } else if (m_loaded) {
      message = text("Node IP city unavailable", "节点 IP 城市位置暂不可用");
    } else {
      message = text("Locating exit node", "正在定位出口节点");
    }
    entries.push_back({message, kLegendGrey});
  }
  // An unchanged legend ends here, which spares the frequent build() calls a repaint and new
  // accessible texts.
  if (entries == m_legend) return;
  m_legend = std::move(entries);
  const QString plain = legendText();
  m_legendView->setAccessibleName(plain);
  m_legendView->setToolTip(plain);
  setAccessibleName(plain);
  m_legendView->update();
  routeChanged();  // the labels keep clear of the new line
}

QString OutletWorldMap::legendText() const {
  QStringList parts;
  for (const auto& e : m_legend) parts.push_back(e.text);
  return parts.join(kLegendJoin);
}

QRect OutletWorldMap::mapBox() const {
  const auto largest = [](const QRect& space) {
    // The width is limited by the space or by twice its height. A 1000×400 space gives an 800×400
    // box at x = 100.
    const int w = std::min(space.width(), space.height() * 2);
    const int h = w / 2;
    return QRect(space.x() + (space.width() - w) / 2, space.y() + (space.height() - h) / 2, w, h);
  };
  const auto clear = [this](const QRect& box) {
    return std::none_of(m_covered.begin(), m_covered.end(),
                        [&](const QRect& area) { return area.intersects(box); });
  };
  // The largest 2:1 box centred in the card; but where what floats over the
  // map would hide part of it and a box nearly as large fits between those
  // views or above them, that one, so that every place stays in sight (a low
  // map between the chart and the metrics).
  const QRect centred = largest(rect());
  if (clear(centred)) return centred;
  int left = 0, right = width(), top = height();
  for (const QRect& area : m_covered) {
    // The centre decides which side an area narrows. In a 1000 wide map an area covering columns 0
    // to 199 moves left to 200, and one starting at 800 moves right to 800, leaving 600 between
    // them. QRect::right() is the last column inside, hence the + 1.
    if (area.center().x() < width() / 2) {
      left = std::max(left, area.right() + 1);
    } else {
      right = std::min(right, area.left());
    }
    top = std::min(top, area.top());
  }
  QRect best;
  for (const QRect& space : {QRect(left, 0, right - left, height()), QRect(0, 0, width(), top)}) {
    if (space.width() <= 0 || space.height() <= 0) continue;
    const QRect box = largest(space);
    // The comparison is strict, so of two equally wide boxes the one between the side areas wins
    // over the one above them.
    if (clear(box) && box.width() > best.width()) best = box;
  }
  // "Nearly as large" means at least three quarters of the centred width: against 800, a box of
  // 600 is taken and one of 598 is not. In that case the centred box is used although part of it
  // is covered.
  return best.width() * 4 >= centred.width() * 3 ? best : centred;
}

void OutletWorldMap::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
  p.fillPath(card, kCardColor);
}

void OutletWorldMap::resizeEvent(QResizeEvent* event) {
  m_layer->setGeometry(mapBox());
  const int legendHeight = QFontMetrics(m_legendView->font()).height() + 4;
  // Set before routeChanged(), which reads this geometry to keep labels clear of the line. The max
  // keeps the width from going negative on a card narrower than both insets.
  m_legendView->setGeometry(kLegendInset, kLegendInset - 2, std::max(0, width() - 2 * kLegendInset),
                            legendHeight);
  m_legendView->raise();
  routeChanged();  // what covers the box moved with it
  QWidget::resizeEvent(event);
}

void OutletWorldMap::showEvent(QShowEvent* event) {
  if (!m_tickTimer->isActive()) m_tickTimer->start(kTick, true, [this] { onTick(); });
  // Hiding stops the timer but keeps the animation values, so the route goes on from where it
  // stood.
  startFrames();
  QWidget::showEvent(event);
}

void OutletWorldMap::hideEvent(QHideEvent* event) {
  // Another page or the tray: nothing ticks or animates until shown again.
  m_tickTimer->stop();
  m_frameTimer->stop();
  QWidget::hideEvent(event);
}

void OutletWorldMap::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // Raised even if the route inputs turn out equal, so that the painter does not go on with a
    // picture made for the previous language. The legend is composed again because its texts are
    // translated when it is built.
    ++m_planVersion;
    composeLegend();
    routeChanged();
  }
  QWidget::changeEvent(event);
}

}  // namespace zelk
