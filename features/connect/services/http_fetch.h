#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"

namespace zelk {

// A network client for one purpose: straight out (never through a proxy, not
// even a system proxy that may point at the core) or through the core's HTTP
// proxy listener on 127.0.0.1. Destroying it aborts whatever is still open.
std::unique_ptr<QNetworkAccessManager> makeDirectClient();
// A `password` signs in as kLoopbackProxyUser, for a listener that asks.
std::unique_ptr<QNetworkAccessManager> makeLoopbackProxyClient(quint16 port, const QString& password = {});

struct FetchLimits {
  Millis whole;                 // the whole exchange; our own timer aborts it
  std::optional<Millis> stage;  // each stage (connect, head, each chunk); the whole limit when absent
  qint64 maxBytes = 64 * 1024;  // answers past this are no answer
};

// The outcome of a GET: a status and body when an answer arrived in full
// within the limits, nothing on any failure.
struct Fetched {
  int status = 0;
  QByteArray body;
  QByteArray contentType;
};

QCoro::Task<std::optional<Fetched>> fetchGet(QNetworkAccessManager& client, QUrl url,
                                             QList<QPair<QByteArray, QByteArray>> headers, FetchLimits limits,
                                             Clock& clock);

// The current time in microseconds since the epoch, in decimal: the value of
// the query keys that keep caches out of a measurement.
QString cacheBustValue(Clock& clock);

}  // namespace zelk
