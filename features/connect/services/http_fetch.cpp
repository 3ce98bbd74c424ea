#include "features/connect/services/http_fetch.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>

#include "core/api/response_body.h"
#include "core/mihomo/loopback_proxy_credentials.h"

namespace zelk {

std::unique_ptr<QNetworkAccessManager> makeDirectClient() {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setProxy(QNetworkProxy::NoProxy);
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return client;
}

std::unique_ptr<QNetworkAccessManager> makeLoopbackProxyClient(quint16 port, const QString& password) {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setProxy(password.isEmpty()
                       ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port)
                       : QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port,
                                       QString::fromLatin1(kLoopbackProxyUser), password));
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return client;
}

QCoro::Task<std::optional<Fetched>> fetchGet(QNetworkAccessManager& client, QUrl url,
                                             QList<QPair<QByteArray, QByteArray>> headers, FetchLimits limits,
                                             Clock& clock) {
  QNetworkRequest request(url);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // No connection of an earlier lookup is reused: each answer is fresh.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = client.get(request);
  QPointer<QNetworkReply> guard(reply);
  const Millis stage = limits.stage.value_or(limits.whole);
  std::shared_ptr<ResponseBody> answer = ResponseBody::read(
      reply, clock,
      {.connect = stage, .send = std::nullopt, .head = stage, .chunk = stage, .maxBytes = limits.maxBytes});
  auto whole = clock.createTimer();
  whole->start(limits.whole, false, [guard] {
    if (guard) guard->abort();
  });
  SharedResult<> done = answer->done();
  co_await done;
  whole->stop();
  std::optional<Fetched> result;
  // A transport failure (also one after the head arrived) is no answer; an
  // HTTP error status is an answer.
  const bool transportFailed = guard && guard->error() != QNetworkReply::NoError &&
                               guard->error() < QNetworkReply::ContentAccessDenied;
  if (guard && answer->finished() && !answer->timedOut() && !answer->tooLarge() && !transportFailed) {
    const QVariant status = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) result = Fetched{status.toInt(), answer->bytes(), guard->rawHeader("Content-Type")};
  }
  if (guard) guard->deleteLater();
  co_return result;
}

QString cacheBustValue(Clock& clock) { return QString::number(clock.now().time_since_epoch().count()); }

}  // namespace zelk
