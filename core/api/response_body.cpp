#include "core/api/response_body.h"

#include <algorithm>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>

namespace zelk {

namespace {

// Reads what the reply holds straight onto the end of `bytes`, without a
// buffer of its own per chunk. A declared length within the limit sizes the
// body once: a large answer would otherwise be copied each time it grows.
void appendAvailable(QByteArray& bytes, QNetworkReply& reply, qint64 maxBytes) {
  const qint64 available = reply.bytesAvailable();
  if (available <= 0) return;
  if (bytes.isEmpty()) {
    const qint64 declared = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (declared > available && declared <= maxBytes) bytes.reserve(declared);
  }
  const qsizetype at = bytes.size();
  bytes.resize(at + available);
  const qint64 got = reply.read(bytes.data() + at, available);
  bytes.resize(at + std::max<qint64>(got, 0));
}

}  // namespace

std::shared_ptr<ResponseBody> ResponseBody::read(QNetworkReply* reply, Clock& clock, Limits limits) {
  std::shared_ptr<ResponseBody> body(new ResponseBody(limits));
  body->m_timer = clock.createTimer();
  std::weak_ptr<ResponseBody> weak = body;
  QPointer<QNetworkReply> guard(reply);
  auto arm = [weak, guard](Millis limit) {
    auto b = weak.lock();
    if (!b || b->m_done.isDone()) return;
    b->m_timer->start(limit, false, [weak, guard] {
      if (auto b = weak.lock()) {
        b->m_timedOut = true;
        if (guard) guard->abort();
      }
    });
  };
  arm(limits.connect);
  if (limits.send) {
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [arm, limit = *limits.send](qint64 sent, qint64) {
                       if (sent > 0) arm(limit);
                     });
  }
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [arm, limit = limits.head] { arm(limit); });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                   [arm, limit = limits.chunk] { arm(limit); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, guard, arm, limits] {
    auto b = weak.lock();
    if (!b || !guard) return;
    appendAvailable(b->m_bytes, *guard, limits.maxBytes);
    if (b->m_bytes.size() > limits.maxBytes) {
      b->m_tooLarge = true;
      guard->abort();
      return;
    }
    arm(limits.chunk);
  });
  // Waiters resume from the event loop, never inside the reply's own signals:
  // one that lets go of the reply or its manager there would pull the object
  // from under the code still emitting.
  const auto completeLater = [weak] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
          if (auto b = weak.lock()) b->m_done.complete();
        },
        Qt::QueuedConnection);
  };
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak, guard, completeLater] {
    auto b = weak.lock();
    if (!b || !guard) return;
    b->m_timer->stop();
    if (!b->m_tooLarge && guard->isOpen()) appendAvailable(b->m_bytes, *guard, b->m_limits.maxBytes);
    b->m_finished = true;
    completeLater();
  });
  QObject::connect(reply, &QObject::destroyed, [weak, completeLater] {
    if (auto b = weak.lock()) {
      b->m_timer->stop();
      completeLater();
    }
  });
  return body;
}

}  // namespace zelk
