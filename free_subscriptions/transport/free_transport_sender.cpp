#include <memory>
#include <stdexcept>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/api/response_body.h"
#include "core/text/utf8_text.h"
#include "free_subscriptions/transport/zelk_free_transport.h"

namespace zelk {

namespace {

// Ends the exchange however it went: the reply is aborted (a no-op once it
// finished) and the client goes with it.
struct FreeExchangeCloser {
  std::unique_ptr<QNetworkAccessManager> manager;
  QPointer<QNetworkReply> reply;
  ~FreeExchangeCloser() {
    if (reply) {
      reply->disconnect();
      reply->abort();
      reply->deleteLater();
    }
    if (manager) manager.release()->deleteLater();
  }
};

QCoro::Task<FreeSecureResponse> freeExchange(Clock& clock, QString method, QString uri,
                                             QMap<QString, QString> headers, QString body) {
  FreeExchangeCloser closer;
  closer.manager = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request{QUrl(uri)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());
  }
  QNetworkReply* reply = body.isEmpty()
                             ? closer.manager->sendCustomRequest(request, method.toLatin1())
                             : closer.manager->sendCustomRequest(request, method.toLatin1(), body.toUtf8());
  closer.reply = reply;
  const ResponseBody::Limits limits{ZelkFreeTransport::kConnectLimit, std::nullopt,
                                    ZelkFreeTransport::kExchangeLimit, ZelkFreeTransport::kExchangeLimit,
                                    ZelkFreeTransport::kMaxBodyBytes};
  std::shared_ptr<ResponseBody> reader = ResponseBody::read(reply, clock, limits);
  // The stage limits above watch each wait; this one bounds the whole.
  auto overdue = std::make_shared<bool>(false);
  std::unique_ptr<Timer> whole = clock.createTimer();
  QPointer<QNetworkReply> guard(reply);
  whole->start(ZelkFreeTransport::kExchangeLimit, false, [overdue, guard] {
    *overdue = true;
    if (guard) guard->abort();
  });
  SharedResult<> reading = reader->done();
  co_await reading;
  whole->stop();
  if (reader->tooLarge()) throw std::runtime_error("Free subscription response too large");
  if (reader->timedOut() || *overdue) throw std::runtime_error("Free subscription request timed out");
  if (!guard) throw std::runtime_error("Free subscription request ended unfinished");
  const QVariant status = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    if (guard->error() != QNetworkReply::NoError)
      throw std::runtime_error(guard->errorString().toStdString());
    co_return FreeSecureResponse{0, QByteArray()};
  }
  const QByteArray& bytes = reader->bytes();
  const qint64 code = status.toLongLong();
  // Only a body the channel goes on to read must be proper UTF-8; any other
  // status ends the fetch on its own.
  if (code == 200 && !text::isValidUtf8(std::string_view(bytes.constData(), bytes.size()))) {
    throw std::runtime_error("Free subscription response is not valid UTF-8");
  }
  co_return FreeSecureResponse{code, bytes};
}

}  // namespace

FreeSecureSend ZelkFreeTransport::builtInSender(Clock& clock) {
  return [&clock](const QString& method, const QString& uri, const QMap<QString, QString>& headers,
                  const QString& body) {
    return SharedResult<FreeSecureResponse>::run(freeExchange(clock, method, uri, headers, body));
  };
}

}  // namespace zelk
