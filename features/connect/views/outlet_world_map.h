#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QPixmap>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/connect/models/outlet_geo_point.h"
#include "features/connect/views/route_painter.h"

class QSvgRenderer;

namespace zelk {

// What the world map reads and calls besides its view model: the exit
// location service, the core's proxies and connections, the outlet holders'
// listener ports and proxy-name map, the node list, and the settings box.
struct OutletWorldMapSources {
  using Point = std::optional<OutletGeoPoint>;
  std::function<QCoro::Task<Point>(QString host)> resolve;
  std::function<QCoro::Task<Point>(std::optional<int> port, bool captured)> resolveSource;
  std::function<QCoro::Task<Point>(int port)> resolveEgress;
  std::function<std::vector<OutletGeoPoint>(const QString& key, const OutletGeoPoint& point)> recordEgress;
  std::function<std::vector<OutletGeoPoint>(const std::optional<QString>& key)> observedEgresses;
  std::function<std::optional<QString>(const std::optional<QString>& key)> latestEgressIp;
  std::function<QCoro::Task<nlohmann::ordered_json>()> getProxies;
  std::function<QCoro::Task<nlohmann::ordered_json>()> getConnections;
  std::function<std::optional<int>()> sourceGeoProxyPort;
  std::function<std::optional<int>()> speedTestProxyPort;
  std::function<std::map<QString, std::int64_t>()> activeProxyNodeIds;
  std::function<std::vector<Node>()> nodes;
  // Writes one text setting (the group's last link); the map does not wait for it.
  std::function<SharedResult<>(QString key, QString value)> writeSetting;
  // The world picture; none draws the route over the bare card.
  QString landSvgPath;
};

// The leaf of the core's "Proxy" selection: its "now" followed through nested
// groups. None when "Proxy" is missing, a name repeats, or "now" is no text.
std::optional<QString> activeProxyLeaf(const nlohmann::ordered_json& proxies);

// The key under which exits of the current outlet are kept.
QString groupEgressIdentity(const NodeGroup& group);

// One coloured entry of the legend line.
struct OutletMapLegendEntry {
  QString text;
  QColor color;
  bool operator==(const OutletMapLegendEntry&) const = default;
};

// The dashboard's world map card: where the user's traffic goes while a
// connection is up, joined by an animated route, with a one-line legend. Its
// timers and animations run on the clock seam and pause while it is hidden.
class OutletWorldMap final : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kTick{4000};
  static constexpr Millis kRevealDuration{3200};
  static constexpr Millis kFlowDuration{2400};
  static constexpr Millis kSampleSpacing{350};
  static constexpr Millis kFrame{16};

  OutletWorldMap(OutletWorldMapSources sources, Clock& clock, QWidget* parent = nullptr);
  ~OutletWorldMap() override;

  void setVm(const DashboardVm& vm);
  const DashboardVm& vm() const { return m_vm; }
  // The listener ports or the lists changed: build again.
  void rebuild();
  // Parts of the map that other views float over, in the map's coordinates:
  // the world keeps clear of them where it can still be nearly as large, and
  // the route's labels keep clear of them, as of the legend line.
  void setCoveredAreas(std::vector<QRect> areas);

  // What tests and the benchmark read.
  double reveal() const { return m_reveal.value; }
  double flow() const { return m_flow.value; }
  bool revealRunning() const { return m_reveal.running; }
  bool flowRunning() const { return m_flow.running; }
  std::int64_t tickCount() const { return m_tickCount; }
  bool loaded() const { return m_loaded; }
  bool sampling() const { return m_sampling; }
  const std::optional<OutletGeoPoint>& sourcePoint() const { return m_source; }
  const std::optional<OutletGeoPoint>& exitNodePoint() const { return m_exitNode; }
  const std::optional<OutletGeoPoint>& frontPoint() const { return m_front; }
  const std::vector<OutletGeoPoint>& observedExits() const { return m_exits; }
  const std::optional<QString>& identityKey() const { return m_identityKey; }
  const std::vector<OutletMapLegendEntry>& legend() const { return m_legend; }
  QString legendText() const;
  RouteInputs routeInputs() const;
  RouteDisplayList currentDisplayList() const;
  // How often the land picture was drawn into its pixmap.
  int landRenders() const { return m_landRenders; }
  int routeFrames() const { return m_routeFrames; }
  // How often the still part of the revealed route was drawn.
  int routeStillRenders() const { return m_framePainter.stillRenders(); }
  // Where the world is drawn: the largest 2:1 box in the card, clear of the
  // covered parts when one nearly as large fits.
  QRect mapBox() const;

  // Sets both animation values (the benchmark's and the screenshots' entry).
  void showAnimationAt(double reveal, double flow);
  // Paints the map box at `size`: the land and the route over it.
  void paintRoute(QPainter& painter, QSizeF size);
  // Draws the sea and the land into a pixmap when the size changed.
  const QPixmap& landPixmap(QSize size);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Layer;
  class Legend;
  struct Animation {
    double value = 0;
    bool running = false;
  };
  struct SourceKey {
    MihomoStatus status;
    TunnelMode tunnel;
    std::optional<int> port;
    bool operator==(const SourceKey&) const = default;
  };
  struct OutletKey {
    bool connected;
    std::optional<std::int64_t> node, group, front;
    bool operator==(const OutletKey&) const = default;
  };
  struct GroupLeaf {
    std::optional<QString> name;
    std::optional<std::int64_t> nodeId;
  };

  bool connected() const;
  bool loadBalancing() const;
  void build();
  void post(std::function<void()> work);
  QCoro::Task<> load(bool clear);
  QCoro::Task<> loadSource();
  QCoro::Task<> sampleEgress(int samples);
  void startSampling(int samples);
  void clearShown();
  void onTick();
  void syncRoute();
  void resetRoute();
  void startFrames();
  void onFrame();
  void composeLegend();
  void routeChanged();
  RouteLabels labels() const;
  std::vector<QRectF> coveredInBox() const;
  QString text(const char* english, const char* chinese) const;

  OutletWorldMapSources m_sources;
  Clock& m_clock;
  DashboardVm m_vm;
  std::unique_ptr<Timer> m_tickTimer;
  std::unique_ptr<Timer> m_frameTimer;
  Millis m_lastFrame{0};
  Animation m_reveal, m_flow;
  std::int64_t m_tickCount = 0;

  std::optional<OutletGeoPoint> m_source, m_exitNode, m_front;
  std::vector<OutletGeoPoint> m_exits;
  std::optional<QString> m_latestExit;
  std::optional<QString> m_identityKey;
  std::optional<GroupLeaf> m_lastLeaf;
  bool m_loaded = false;
  bool m_sampling = false;
  std::uint64_t m_postedLoads = 0, m_postedSourceLoads = 0;
  std::uint64_t m_loadGeneration = 0, m_sourceGeneration = 0, m_routeGeneration = 0;
  std::optional<QString> m_signature;
  std::optional<SourceKey> m_sourceKey;
  std::optional<OutletKey> m_outletKey;
  std::optional<std::pair<std::int64_t, QString>> m_storedLink;

  std::vector<QRect> m_covered;
  std::vector<OutletMapLegendEntry> m_legend;
  RouteInputs m_routeInputs;
  RoutePlan m_plan;
  std::uint64_t m_planVersion = 0;
  RouteFramePainter m_framePainter;
  std::unique_ptr<QSvgRenderer> m_land;
  QPixmap m_landPixmap;
  int m_landRenders = 0;
  int m_routeFrames = 0;
  Layer* m_layer = nullptr;
  Legend* m_legendView = nullptr;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
