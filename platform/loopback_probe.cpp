#include "platform/loopback_probe.h"

#include <QHostAddress>
#include <QTcpSocket>

#include "core/base/shared_result.h"
#include "platform/queued_completion.h"

namespace zelk {

namespace {

QCoro::Task<bool> canConnect(QHostAddress address, int port, Clock& clock, Millis timeout) {
  QTcpSocket socket;
  SharedResult<bool> outcome;
  QObject::connect(&socket, &QTcpSocket::connected, [outcome] { completeQueued(outcome, true); });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, [outcome] { completeQueued(outcome, false); });
  auto timer = clock.createTimer();
  timer->start(timeout, false, [outcome]() mutable { outcome.complete(false); });
  socket.connectToHost(address, static_cast<quint16>(port));
  const bool connected = co_await outcome;
  // The probe only asks whether someone listens; it never talks to them.
  socket.abort();
  co_return connected;
}

}  // namespace

QCoro::Task<bool> hasLoopbackListener(int port, Clock& clock, Millis timeout) {
  if (port <= 0 || port > 65535) co_return false;
  for (const QHostAddress::SpecialAddress address : {QHostAddress::LocalHost, QHostAddress::LocalHostIPv6}) {
    auto connecting = canConnect(QHostAddress(address), port, clock, timeout);
    const bool connected = co_await connecting;
    if (connected) co_return true;
  }
  co_return false;
}

}  // namespace zelk
