#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/core/core_config.h"
#include "tools/core/dialer.h"
#include "tools/core/knobs.h"
#include "tools/core/outbounds.h"
#include "tools/core/resolver.h"
#include "tools/core/traffic_stats.h"

namespace zelk::standin {

class Controller;
class Listener;

// Where a connection goes and which rule sent it there.
struct RouteInfo {
  std::string outbound;
  std::string rule;
  std::string rulePayload;
};

// The running core: the active document, the outbound state, the listeners,
// the controller and the session's counters. Reloads swap the document and
// listeners in place; everything else lives as long as the process.
class CoreRuntime {
 public:
  CoreRuntime(Knobs knobs, QString configPath);
  ~CoreRuntime();

  // Reads the document and brings everything up. Returns false after a fatal
  // configuration error (already logged); the caller exits with 1.
  bool start();
  // Controller reload: "" on success, otherwise the reason (the old document stays).
  std::string reload(const QByteArray& text);
  QByteArray readConfigFile(const QString& path, std::string* error) const;

  void route(const Metadata& metadata, const std::string& fixedProxy,
             std::function<void(RouteInfo, Metadata)> done);
  // Routes, dials and, on success, relays client <-> upstream with counting.
  void connect(Metadata metadata, const std::string& fixedProxy,
               std::function<void(Dialer::Result result, RouteInfo route, Metadata metadata)> done);
  void startRelay(const Socket::Ptr& client, const Dialer::Result& upstream, const Metadata& metadata,
                  const RouteInfo& route);

  const std::shared_ptr<const CoreConfig>& config() const { return m_outbounds.config(); }
  Outbounds& outbounds() { return m_outbounds; }
  TrafficStats& stats() { return m_stats; }
  const Dialer& dialer() const { return m_dialer; }
  const Knobs& knobs() const { return m_knobs; }
  const QList<QSslCertificate>& extraCa() const { return m_extraCa; }
  static std::string version();

 private:
  void applyListeners(const CoreConfig& config, bool initial);
  void openListener(const std::string& key, const std::string& host, uint16_t port, const std::string& label,
                    const std::string& failurePrefix, const struct InboundSettings& settings);
  void logConnection(const Metadata& metadata, const RouteInfo& route,
                     const std::vector<std::string>& chain) const;
  void routeFrom(size_t index, Metadata metadata, std::function<void(RouteInfo, Metadata)> done,
                 bool resolved);

  Knobs m_knobs;
  QString m_configPath;
  Resolver m_resolver;
  Outbounds m_outbounds;
  TrafficStats m_stats;
  Dialer m_dialer;
  QList<QSslCertificate> m_extraCa;
  std::unique_ptr<Controller> m_controller;
  std::map<std::string, std::unique_ptr<Listener>> m_listeners;  // key: "host:port"
  QTimer m_streamLimitTimer;
};

}  // namespace zelk::standin
