#include "core/api/response_body.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>

namespace zelk {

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
    b->m_bytes += guard->readAll();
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
    if (!b->m_tooLarge && guard->isOpen()) b->m_bytes += guard->readAll();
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
