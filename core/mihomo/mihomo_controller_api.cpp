/*
 * Talks to the core's local HTTP controller: one-shot requests for configuration, proxies, delay
 * tests and connections, plus one long-lived stream of traffic samples. A one-shot call goes
 * through send(), which builds the request with sendRaw(), waits under an idle time-out and turns
 * the answer into a Response or an HttpFailure. Calls made through safeSend() see that failure as
 * a MihomoApiException, while the delay tests catch it themselves, because there a failure can be
 * an ordinary result. The stream shares only sendRaw() and then lives in a subscription object
 * that splits the bytes into lines and reports its end at most once.
 */
#include "core/mihomo/mihomo_controller_api.h"

#include <cmath>

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include "core/base/shared_result.h"
#include "core/mihomo/mihomo_exceptions.h"

namespace zelk {

namespace {

// A failure of the HTTP exchange itself: no connection, time-out or a status
// outside 2xx. Other errors (a wrong type inside a body) are not this.
struct HttpFailure : std::runtime_error {
  // The status stays empty when no usable HTTP answer arrived (time-out, no connection), so
  // callers can tell that from an answer such as 504.
  HttpFailure(const QString& text, std::optional<int> status, QString why = {})
      : std::runtime_error(text.toStdString()), message(text), statusCode(status), reason(std::move(why)) {}
  QString message;
  std::optional<int> statusCode;
  QString reason;  // the core's own "message" of an error answer
};

// The "message" of a core's JSON error answer (`{"message": "..."}`), cut to
// a length a notice can show; empty when there is none.
QString errorAnswerReason(const QByteArray& data) {
  // Parsing without exceptions gives a discarded value for broken text, which is not an object
  // either, so an HTML or empty error page simply yields no reason.
  const auto body = nlohmann::ordered_json::parse(data.toStdString(), nullptr, false);
  if (!body.is_object()) return {};
  const auto message = body.find("message");
  if (message == body.end() || !message->is_string()) return {};
  // Line breaks and runs of spaces are collapsed before the cut, so the 500 characters count
  // visible text.
  return QString::fromStdString(message->get<std::string>()).simplified().left(500);
}

// Makes a name fit into one path segment: a group called "a/b" becomes "a%2Fb" instead of
// addressing a deeper path. The result is pure ASCII, so Latin-1 loses nothing.
QString encodeSegment(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// The query of a node or group delay test: the probe address and the core's own limit.
QUrlQuery delayQuery(const QString& url) {
  QUrlQuery query;
  // Encoded beforehand so that the probe address stays one value: its own "?a=1&b=2" travels as
  // "%3Fa%3D1%26b%3D2" and cannot add items to this query.
  query.addQueryItem(QStringLiteral("url"), encodeSegment(url));
  query.addQueryItem(QStringLiteral("timeout"), QStringLiteral("8000"));
  return query;
}

// Reads a JSON number of any kind as an integer, cutting fractions towards zero: 120.9 gives 120.
// The caller must have checked is_number(), since get() throws for other types.
std::int64_t truncatedNumber(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

}  // namespace

// At most one of the two bodies is filled, chosen by the `parse` argument of send(). Both stay
// empty when the answer is not declared as JSON or has no content.
struct MihomoControllerApi::Response {
  int status = 0;
  nlohmann::ordered_json body;  // null unless the core declared JSON
  QByteArray json;              // the unparsed body when the core declared JSON
};

MihomoControllerApi::MihomoControllerApi(int port, QString secret, Clock& clock, QObject* parent)
    : QObject(parent), m_port(port), m_secret(std::move(secret)), m_clock(clock) {
  // The controller is local; a system or environment proxy must never see it.
  m_network.setProxy(QNetworkProxy::NoProxy);
}

MihomoControllerApi::~MihomoControllerApi() = default;

QNetworkReply* MihomoControllerApi::sendRaw(const QByteArray& verb, const QString& path,
                                            const QUrlQuery& query, const QByteArray& body) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(m_port);
  // The path arrives already percent-encoded. Strict mode keeps "%2F" as it is, where the default
  // mode would encode the percent sign again and ask for "%252F".
  url.setPath(path, QUrl::StrictMode);
  if (!query.isEmpty()) url.setQuery(query);
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // With an empty secret the header is left out altogether rather than sent with an empty token.
  if (!m_secret.isEmpty()) request.setRawHeader("Authorization", "Bearer " + m_secret.toUtf8());
  // Redirects are not followed, so a 302 reaches the callers' status checks and counts as a
  // failure like any status outside 2xx.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  return m_network.sendCustomRequest(request, verb, body);
}

// Runs one exchange to its end and throws HttpFailure for anything but a 2xx answer. With `parse`
// false a JSON body is handed over as raw bytes, unchecked.
QCoro::Task<MihomoControllerApi::Response> MihomoControllerApi::send(QByteArray verb, QString path,
                                                                     QUrlQuery query, QByteArray body,
                                                                     Millis receiveTimeout, bool parse) {
  QPointer<QNetworkReply> reply = sendRaw(verb, path, query, body);
  SharedResult<> finished;
  bool timedOut = false;
  // The time-out runs from the last sign of life, so a slow but moving answer
  // is not cut off; it goes through the clock so tests can move it.
  auto timer = m_clock.createTimer();
  auto arm = [&timer, receiveTimeout, reply, &timedOut]() {
    timer->start(receiveTimeout, false, [reply, &timedOut]() {
      // Set before the abort, because aborting finishes the reply and the code after the wait
      // needs the flag to tell a time-out from other failures.
      timedOut = true;
      if (reply) reply->abort();
    });
  };
  arm();
  QObject::connect(reply, &QNetworkReply::finished, reply, [finished]() mutable { finished.complete(); });
  // Headers and body progress each start the wait again, so `receiveTimeout` limits the silence
  // between two signs of life and not the whole exchange.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, arm);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, arm);
  co_await finished;
  timer->stop();
  // From here the reply is released on every way out, the throws included. deleteLater() is used
  // because one of the reply's own signals may still be on the call stack.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply.data(),
                                                                 [](QNetworkReply* r) { r->deleteLater(); });

  Response response;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) response.status = status.toInt();
  // Read before the status is judged, since an error answer carries its reason in the body.
  const QByteArray data = reply->readAll();
  // Must come before the status checks: a reply aborted after its headers can still carry status
  // 200, and its half-received body would otherwise pass as a success.
  if (timedOut) throw HttpFailure(QStringLiteral("Receive timeout"), std::nullopt);
  if (!status.isValid()) {
    throw HttpFailure(reply->errorString(), std::nullopt);
  }
  if (response.status < 200 || response.status > 299) {
    throw HttpFailure(QStringLiteral("HTTP status ") + QString::number(response.status), response.status,
                      errorAnswerReason(data));
  }
  const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toLower();
  if (contentType.contains(QLatin1String("json")) && !data.isEmpty() && !parse) {
    response.json = data;
  } else if (contentType.contains(QLatin1String("json")) && !data.isEmpty()) {
    response.body = nlohmann::ordered_json::parse(data.toStdString(), nullptr, false);
    // Broken JSON becomes null, the same as no JSON at all, so callers need only one is_object()
    // check for both.
    if (response.body.is_discarded()) response.body = nullptr;
  }
  co_return response;
}

// The usual way to send: it fixes the time-out to kReceiveTimeout and translates HttpFailure,
// keeping its status and reason. Other exceptions pass through unchanged.
QCoro::Task<MihomoControllerApi::Response> MihomoControllerApi::safeSend(QByteArray verb, QString path,
                                                                         QUrlQuery query, QByteArray body,
                                                                         bool parse) {
  try {
    auto sendingStd =
        send(std::move(verb), std::move(path), std::move(query), std::move(body), kReceiveTimeout, parse);
    Response r = co_await sendingStd;
    co_return r;
  } catch (const HttpFailure& failure) {
    const QString message =
        failure.message.isEmpty() ? QStringLiteral("mihomo controller 请求失败") : failure.message;
    throw MihomoApiException(message, failure.statusCode, nullptr, failure.reason);
  }
}

QCoro::Task<nlohmann::ordered_json> MihomoControllerApi::getConfigs() {
  auto readingConfigs = safeSend("GET", QStringLiteral("/configs"));
  Response r = co_await readingConfigs;
  // Unlike the proxy and connection queries, this one has no empty fallback: an answer without an
  // object is an error, so a caller never takes it for an empty configuration.
  if (!r.body.is_object()) throw MihomoApiException(MihomoApiException::invalidRuntimeConfig());
  co_return r.body;
}

QCoro::Task<QString> MihomoControllerApi::getVersion() {
  auto readingVersion = safeSend("GET", QStringLiteral("/version"));
  Response r = co_await readingVersion;
  if (r.body.is_object()) {
    auto it = r.body.find("version");
    if (it != r.body.end() && it->is_string()) co_return QString::fromStdString(it->get<std::string>());
  }
  // A 2xx answer without a readable version still proves that the controller responds, so it gives
  // a placeholder; only a failed request throws.
  co_return QStringLiteral("unknown");
}

QCoro::Task<nlohmann::ordered_json> MihomoControllerApi::getProxies() {
  auto readingProxies = safeSend("GET", QStringLiteral("/proxies"));
  Response r = co_await readingProxies;
  if (r.body.is_object()) {
    auto it = r.body.find("proxies");
    if (it != r.body.end() && it->is_object()) co_return *it;
  }
  // An answer without a "proxies" object looks the same to the caller as a core with no proxies.
  co_return nlohmann::ordered_json::object();
}

QCoro::Task<> MihomoControllerApi::selectProxy(QString group, QString name) {
  nlohmann::ordered_json body = {{"name", name.toStdString()}};
  // The group is part of the path and needs encoding; the chosen name travels in the JSON body and
  // goes in as it is.
  auto sendingPUT = safeSend("PUT", QStringLiteral("/proxies/") + encodeSegment(group), {},
                             QByteArray::fromStdString(body.dump()));
  co_await sendingPUT;
}

// Gives the measured delay, or -1 for a failed request, a time-out or an answer without a numeric
// "delay". Callers must treat -1 as no result and not as a very short delay.
QCoro::Task<int> MihomoControllerApi::testNodeDelay(QString name, QString url) {
  const QUrlQuery query = delayQuery(url);
  const QString path = QStringLiteral("/proxies/") + encodeSegment(name) + QStringLiteral("/delay");
  Response r;
  try {
    // Uses send() directly for its own, separate time-out and to catch HttpFailure before it
    // becomes a MihomoApiException.
    auto sendingGET = send("GET", path, query, {}, kDelayReceiveTimeout);
    r = co_await sendingGET;
  } catch (const HttpFailure&) {
    co_return -1;
  }
  if (r.body.is_object()) {
    auto it = r.body.find("delay");
    if (it != r.body.end() && it->is_number()) co_return static_cast<int>(truncatedNumber(*it));
  }
  co_return -1;
}

QCoro::Task<GroupDelays> MihomoControllerApi::testGroupDelay(QString group, QString url) {
  const QUrlQuery query = delayQuery(url);
  const QString path = QStringLiteral("/group/") + encodeSegment(group) + QStringLiteral("/delay");
  Response r;
  try {
    auto sendingGET2 = send("GET", path, query, {}, kDelayReceiveTimeout);
    r = co_await sendingGET2;
  } catch (const HttpFailure& failure) {
    // A 504 counts as a finished test in which no member has a delay, hence the empty list. Every
    // other HTTP failure throws, so an empty list is not mistaken for an unreachable controller.
    if (failure.statusCode == 504) co_return GroupDelays{};
    throw MihomoApiException(QStringLiteral("Group connection test failed: ") + failure.message,
                             failure.statusCode);
  }
  if (!r.body.is_object()) throw MihomoApiException(MihomoApiException::invalidGroupTestResult());
  GroupDelays delays;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) {
    // Members without a number are left out rather than listed as -1: {"A": 120, "B": null} gives
    // only A with 120. The order is that of the answer.
    if (!it.value().is_number()) continue;
    delays.emplace_back(QString::fromStdString(it.key()), static_cast<int>(truncatedNumber(it.value())));
  }
  co_return delays;
}

QCoro::Task<nlohmann::ordered_json> MihomoControllerApi::getConnections() {
  auto readingConnections = safeSend("GET", QStringLiteral("/connections"));
  Response r = co_await readingConnections;
  if (r.body.is_object()) co_return r.body;
  co_return nlohmann::ordered_json::object();
}

// Same request as getConnections() but without building a JSON tree. The text is empty when the
// core declared no JSON, and it may be malformed, so the caller has to check it while parsing.
QCoro::Task<QByteArray> MihomoControllerApi::getConnectionsText() {
  auto readingConnections = safeSend("GET", QStringLiteral("/connections"), {}, {}, false);
  Response r = co_await readingConnections;
  QByteArray text = r.json;
  co_return text;
}

QCoro::Task<> MihomoControllerApi::closeConnection(QString id) {
  auto closingConnection = safeSend("DELETE", QStringLiteral("/connections/") + encodeSegment(id));
  co_await closingConnection;
}

QCoro::Task<> MihomoControllerApi::closeAllConnections() {
  auto closingConnections = safeSend("DELETE", QStringLiteral("/connections"));
  co_await closingConnections;
}

QCoro::Task<> MihomoControllerApi::reloadConfig(QString path) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("force"), QStringLiteral("true"));
  // Only the path is sent, not the document, so the file must be in place and readable for the
  // core before this call.
  nlohmann::ordered_json body = {{"path", path.toStdString()}};
  auto safeSendStep =
      safeSend("PUT", QStringLiteral("/configs"), query, QByteArray::fromStdString(body.dump()));
  co_await safeSendStep;
}

namespace {

// One running traffic stream. It ends once, in one of two ways: cancel() ends it silently, while
// end() also tells the owner why. Both set m_ended, which the handlers check before they go on.
class ReplyTrafficSubscription final : public TrafficSubscription {
 public:
  ReplyTrafficSubscription(QNetworkReply* reply, std::unique_ptr<Timer> timer, Millis idle,
                           std::function<void(TrafficStats)> onSample,
                           std::function<void(std::exception_ptr)> onEnd)
      : m_reply(reply),
        m_timer(std::move(timer)),
        m_idle(idle),
        m_onSample(std::move(onSample)),
        m_onEnd(std::move(onEnd)) {
    arm();
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this]() { read(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this]() { arm(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this]() { finish(); });
  }
  // The signal handlers and the timer hold a bare `this`, so cancel() must detach them before the
  // members go.
  ~ReplyTrafficSubscription() override { cancel(); }

  void cancel() override {
    m_ended = true;
    if (m_timer) m_timer->stop();
    if (m_reply) {
      QNetworkReply* reply = m_reply;
      m_reply = nullptr;
      // Detached before the abort, because abort() emits finished() at once and would otherwise
      // lead back into finish() for a stream that was cancelled on purpose.
      QObject::disconnect(reply, nullptr, nullptr, nullptr);
      if (!reply->isFinished()) reply->abort();
      reply->deleteLater();
    }
  }

 private:
  void arm() {
    m_timer->start(m_idle, false, [this]() {
      // Set before the abort, which runs finish() and its choice of error while still inside this
      // call.
      m_timedOut = true;
      if (m_reply) m_reply->abort();
    });
  }

  void read() {
    if (m_ended || !m_reply) return;
    arm();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) return;  // the finish reports it
    // The decoder keeps an incomplete character between calls, so a multi-byte character cut by a
    // packet border is joined and not reported as invalid.
    const QString text = m_decoder.decode(m_reply->readAll());
    if (m_decoder.hasError()) {
      end(std::make_exception_ptr(std::runtime_error("Traffic stream is not valid UTF-8")));
      return;
    }
    m_pending += text;
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList parts = m_pending.split(breaks);
    // The last part has no line break yet and waits for more data: "ab" pending plus "c\nde" gives
    // the line "abc" and keeps "de". A "\r\n" split over two reads only adds an empty line, which
    // handleLine() skips.
    m_pending = parts.takeLast();
    for (const QString& part : parts) {
      if (!handleLine(part)) return;
    }
    // A rate line is short: an endless one is a broken stream, not a line to
    // keep gathering.
    if (m_pending.size() > MihomoControllerApi::kMaxTrafficLine) {
      m_pending.clear();
      end(std::make_exception_ptr(MihomoApiException(QStringLiteral("Traffic stream line too long"))));
    }
  }

  // Returns false when the stream has ended and the caller must stop. Empty lines, broken JSON and
  // non-objects are skipped, but an object that TrafficStats rejects ends the stream with that
  // error.
  bool handleLine(const QString& raw) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) return true;
    const auto value = nlohmann::ordered_json::parse(line.toStdString(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return true;
    TrafficStats stats;
    try {
      stats = TrafficStats::fromJson(value);
    } catch (...) {
      end(std::current_exception());
      return false;
    }
    m_onSample(stats);
    // The sample callback may itself cancel the stream, so the flag is read again after it.
    return !m_ended;
  }

  void finish() {
    if (m_ended || !m_reply) return;
    // Takes what arrived together with the end of the reply; this may already end the stream,
    // hence the second check.
    read();
    if (m_ended) return;
    // A last line without a line break is still a sample and would be lost if only complete lines
    // counted.
    if (!m_pending.trimmed().isEmpty() && !handleLine(m_pending)) return;
    m_pending.clear();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Stays null for a regular end. The time-out is tested first because its abort also leaves an
    // error on the reply, and the last branch catches a connection that broke after a 2xx status.
    std::exception_ptr error;
    if (m_timedOut) {
      error = std::make_exception_ptr(MihomoApiException(QStringLiteral("Receive timeout")));
    } else if (!status.isValid()) {
      error = std::make_exception_ptr(MihomoApiException(m_reply->errorString()));
    } else if (status.toInt() < 200 || status.toInt() > 299) {
      error = std::make_exception_ptr(MihomoApiException(
          QStringLiteral("HTTP status ") + QString::number(status.toInt()), status.toInt()));
    } else if (m_reply->error() != QNetworkReply::NoError) {
      error = std::make_exception_ptr(MihomoApiException(m_reply->errorString()));
    }
    end(error);
  }

  void end(std::exception_ptr error) {
    if (m_ended) return;
    auto onEnd = m_onEnd;
    // Timer and reply are released before the owner is told, so no further sample or second end
    // can follow the callback.
    cancel();
    if (onEnd) onEnd(error);
  }

  QNetworkReply* m_reply;
  std::unique_ptr<Timer> m_timer;
  Millis m_idle;
  std::function<void(TrafficStats)> m_onSample;
  std::function<void(std::exception_ptr)> m_onEnd;
  QStringDecoder m_decoder{QStringDecoder::Utf8};
  QString m_pending;
  bool m_ended = false;
  bool m_timedOut = false;
};

}  // namespace

// The caller owns the stream: destroying the returned object aborts the request without calling
// `onEnd`. kReceiveTimeout limits only the silence between data, so a stream that keeps sending
// has no time limit.
std::unique_ptr<TrafficSubscription> MihomoControllerApi::streamTraffic(
    std::function<void(TrafficStats)> onSample, std::function<void(std::exception_ptr)> onEnd) {
  QNetworkReply* reply = sendRaw("GET", QStringLiteral("/traffic"), {}, {});
  return std::make_unique<ReplyTrafficSubscription>(reply, m_clock.createTimer(), kReceiveTimeout,
                                                    std::move(onSample), std::move(onEnd));
}

}  // namespace zelk
