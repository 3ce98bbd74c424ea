#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/connect/models/outlet_geo_point.h"
#include "features/connect/services/outside_hosts.h"

namespace zelk {

// Time limits of the lookups (tests shorten them).
struct OutletGeoLimits {
  Millis geolocation{5000};  // a geolocation request, whole
  Millis dns{4000};          // each resolver request, and the system resolver
  Millis traceStage{5000};   // sending and receiving the trace, each
  Millis exitWhole{8000};    // trace, echo and exit geolocation, each whole
};

// Finds where the points of the user's route lie: the user's own public
// address, a node's server and the exit. It answers a point or nothing, never
// an error, and never sends a private or reserved address to the
// geolocation service.
class OutletGeoService : public QObject {
  Q_OBJECT
 public:
  using Point = std::optional<OutletGeoPoint>;
  using HostsReader = std::function<OutletGeoHosts()>;
  // The operating system's resolver: the addresses of a name (empty on failure).
  using SystemResolver = std::function<SharedResult<QList<QHostAddress>>(const QString& name)>;

  using Limits = OutletGeoLimits;

  // `hosts` is read at every lookup, so a changed setting takes effect at once.
  // `sourcePassword` signs the lookups in at the map-source and speed-test
  // listeners (the run's loopback password).
  OutletGeoService(HostsReader hosts, Clock& clock, Limits limits = {}, SystemResolver resolver = {},
                   QString sourcePassword = {});
  ~OutletGeoService() override;

  QCoro::Task<Point> resolve(QString host);
  QCoro::Task<Point> resolveSource(std::optional<int> port, bool captured);
  QCoro::Task<Point> resolveEgress(int port);

  std::vector<OutletGeoPoint> recordEgress(const QString& key, const OutletGeoPoint& point);
  std::vector<OutletGeoPoint> observedEgresses(const std::optional<QString>& key) const;
  std::optional<QString> latestEgressIp(const std::optional<QString>& key) const;

  void dispose();

  static bool isPublic(const QHostAddress& address);
  // The point of a geolocation answer; nothing when the coordinates are
  // missing or out of range. Throws when a member holds the wrong type.
  static Point pointFromData(const QString& ip, const nlohmann::ordered_json& data);
  // The default system resolver (QHostInfo, aborted at the limit).
  static SystemResolver hostInfoResolver(Clock& clock, Millis limit);

 private:
  struct CacheEntry {
    WallTime expires;
    Point point;
  };
  struct Exits {
    std::vector<QString> order;
    std::map<QString, OutletGeoPoint> points;
  };

  QCoro::Task<Point> lookup(QString key, OutletGeoHosts hosts);
  QCoro::Task<std::optional<QHostAddress>> resolveDomain(QString name, OutletGeoHosts hosts);
  QCoro::Task<Point> lookupSource(std::optional<int> port, OutletGeoHosts hosts);
  QCoro::Task<Point> egress(int port, OutletGeoHosts hosts);
  QCoro::Task<std::optional<nlohmann::ordered_json>> fetchJson(QNetworkAccessManager& client, QUrl url,
                                                               Millis whole);
  void remember(const QString& key, const Point& point);
  std::optional<Point> fresh(const QString& key) const;

  HostsReader m_hosts;
  Clock& m_clock;
  Limits m_limits;
  SystemResolver m_resolver;
  QString m_sourcePassword;
  std::unique_ptr<QNetworkAccessManager> m_direct;
  std::map<QString, CacheEntry> m_cache;
  std::map<QString, SharedResult<Point>> m_inFlight;
  std::map<QString, Exits> m_exits;
  std::map<QString, QString> m_latestExit;
  std::optional<QString> m_sourceKey;
  std::uint64_t m_sourceGeneration = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
