#pragma once

#include <memory>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"

class QTcpSocket;

namespace zelk {

// The failure of one request of the probe client (refused, closed, timed out,
// malformed answer).
class ProbeHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A small HTTP/1.1 client for a probe core's controller on 127.0.0.1. Every
// request has a connection of its own, so a request's time limits start when
// it is really sent rather than while it waits in a shared queue, and the
// number of connections is the number of requests the caller runs at once.
class ProbeHttpClient : public QObject {
 public:
  struct Limits {
    Millis open;      // connecting
    Millis response;  // from the request sent to the answer's head
    Millis body;      // from the head to the end of the body
  };
  struct Response {
    int status = 0;
    QByteArray body;
  };

  explicit ProbeHttpClient(Clock& clock, QObject* parent = nullptr);
  ~ProbeHttpClient() override;

  // Sent as a Bearer token with every later request: the probe core's secret.
  void setBearer(QByteArray secret) { m_bearer = std::move(secret); }

  // GET `target` (origin form, already encoded) from 127.0.0.1:<port>.
  QCoro::Task<Response> get(quint16 port, QByteArray target, Limits limits);

  // Aborts every open connection; their requests fail. Later requests fail at once.
  void closeForcibly();

  // Heads and bodies of a controller are small; larger answers are refused.
  static constexpr qsizetype kHeadLimit = 16 * 1024;
  static constexpr qsizetype kBodyLimit = 1024 * 1024;

 private:
  Clock* m_clock;
  QByteArray m_bearer;
  bool m_closed = false;
  QHash<QTcpSocket*, std::function<void()>> m_open;  // each with how to end its request
};

}  // namespace zelk
