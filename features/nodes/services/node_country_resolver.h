#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/nodes/models/node.h"

class QNetworkAccessManager;

namespace zelk {

// Base addresses of the two IP-geolocation services; empty means not set up.
struct NodeGeolocationServices {
  QString primaryBaseUrl;   // GET <base>/<ip> -> {"country": "US"}
  QString fallbackBaseUrl;  // GET <base>/<ip>?fields=success,country_code
};

// The country of a node's server: keywords first, then DNS and the two
// geolocation services. One instance for the whole application.
class NodeCountryResolver : public QObject {
  Q_OBJECT

 public:
  using HostLookup = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

  struct Options {
    // Read at every lookup, so a changed setting applies at once.
    std::function<NodeGeolocationServices()> services;
    // Name resolution; the system's DNS when empty.
    HostLookup lookupHost;
    Clock* clock = nullptr;  // the system clock when null
  };

  explicit NodeCountryResolver(Options options, QObject* parent = nullptr);
  ~NodeCountryResolver() override;

  // Upper-case two-letter code, or the empty text. Never fails; concurrent
  // calls for one server share one lookup, and found codes are cached.
  QCoro::Task<QString> resolve(QString name, QString server);

  // Keywords of the name and server and the server's last label; no network.
  static QString inferCountry(const QString& name, const QString& server);

  // Loopback, unspecified, unique-local, link-local, multicast and the
  // private and carrier-grade IPv4 ranges.
  static bool isPrivateAddress(const QHostAddress& address);

  // Closes the HTTP client at once; later lookups give the empty text.
  void dispose();

 private:
  QCoro::Task<QString> resolveServer(QString host);
  QCoro::Task<std::optional<QString>> lookupCountryCode(QString ip);

  Options m_options;
  Clock* m_clock;
  QNetworkAccessManager* m_network;
  bool m_disposed = false;
  QHash<QString, QString> m_cache;
  QHash<QString, SharedResult<QString>> m_inFlight;
};

// Copies IP type, risk score and source between nodes that share one literal
// server address. The very same list (shared data) when nothing changes.
QList<Node> fillMissingNodeIPMetadata(const QList<Node>& nodes);

}  // namespace zelk
