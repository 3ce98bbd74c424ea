#include "features/connect/services/speed_test_service.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "core/base/error_text.h"
#include "core/base/shared_result.h"
#include "features/connect/services/http_fetch.h"

namespace zelk {

namespace {

constexpr std::int64_t kDownloadBytes = 6'000'000;

// A refusal on the way: the listener itself, or the core refusing on the
// outlet's behalf; a direct look at the listener tells which.
class SpeedTestRefused : public SpeedTestError {
 public:
  using SpeedTestError::SpeedTestError;
};

// Whether nothing accepts connections on 127.0.0.1 at `port` any more.
QCoro::Task<bool> listenerRefuses(quint16 port, Clock& clock) {
  auto socket = std::make_unique<QTcpSocket>();
  SharedResult<bool> refused;
  std::unique_ptr<Timer> timer = clock.createTimer();
  timer->start(Millis(2000), false, [refused]() mutable { refused.complete(false); });
  const auto settle = [refused](bool value) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [result = refused, value]() mutable { result.complete(value); },
        Qt::QueuedConnection);
  };
  QObject::connect(socket.get(), &QTcpSocket::connected, [settle] { settle(false); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, [settle](QAbstractSocket::SocketError error) {
    settle(error == QAbstractSocket::ConnectionRefusedError);
  });
  socket->connectToHost(QHostAddress::LocalHost, port);
  const bool result = co_await refused;
  socket->abort();
  co_return result;
}

// Waits until the reply shows any activity (head, data, end) or `limit`
// passes; true for activity. The wake-up goes through the event loop, so the
// caller never runs inside the reply's own signal.
QCoro::Task<bool> activity(QPointer<QNetworkReply> reply, Millis limit, Clock& clock) {
  if (!reply || reply->isFinished() || reply->bytesAvailable() > 0) co_return true;
  if (limit <= Millis(0)) co_return false;
  SharedResult<bool> woke;
  std::unique_ptr<Timer> timer = clock.createTimer();
  timer->start(limit, false, [woke]() mutable { woke.complete(false); });
  QObject scope;
  const auto wake = [woke]() mutable {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [woke]() mutable { woke.complete(true); }, Qt::QueuedConnection);
  };
  QObject::connect(reply, &QNetworkReply::readyRead, &scope, wake);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &scope, wake);
  QObject::connect(reply, &QNetworkReply::finished, &scope, wake);
  QObject::connect(reply, &QObject::destroyed, &scope, wake);
  const bool active = co_await woke;
  co_return active;
}

Millis left(const QElapsedTimer& watch, Millis limit) { return limit - Millis(watch.elapsed()); }

[[noreturn]] void timedOut() { throw SpeedTestError("Timed out"); }

// The outcome of a finished reply: the refused listener, an error status or a
// transport failure; nothing for a success.
void checkOutcome(QNetworkReply& reply) {
  if (reply.error() == QNetworkReply::ProxyConnectionRefusedError ||
      reply.error() == QNetworkReply::ConnectionRefusedError) {
    throw SpeedTestRefused(reply.errorString().toStdString());
  }
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    const int code = status.toInt();
    if (code < 200 || code > 299) throw SpeedTestError("HTTP " + std::to_string(code));
  }
  if (reply.error() != QNetworkReply::NoError &&
      (!status.isValid() || reply.error() < QNetworkReply::ContentAccessDenied)) {
    throw SpeedTestError(reply.errorString().toStdString());
  }
}

// Reads and discards the answer until it ends; a time-out past the step's limit.
QCoro::Task<> finish(QPointer<QNetworkReply> reply, const QElapsedTimer& watch, Millis limit, Clock& clock) {
  while (reply && !reply->isFinished()) {
    QCoro::Task<bool> waiting = activity(reply, left(watch, limit), clock);
    const bool active = co_await waiting;
    if (!active) timedOut();
    if (reply) reply->readAll();
  }
  if (!reply) throw SpeedTestError("Request cancelled");
  reply->readAll();
  checkOutcome(*reply);
}

double megabits(double bytes, std::int64_t micros) {
  return micros <= 0 ? 0 : bytes * 8 / static_cast<double>(micros);
}

}  // namespace

QString phaseName(SpeedTestPhase phase) {
  switch (phase) {
    case SpeedTestPhase::latency:
      return QStringLiteral("latency");
    case SpeedTestPhase::download:
      return QStringLiteral("download");
    case SpeedTestPhase::upload:
      return QStringLiteral("upload");
    case SpeedTestPhase::done:
      return QStringLiteral("done");
  }
  return {};
}

QString SpeedTestFailure::text() const {
  return endpoint + QLatin1Char('/') + phaseName(phase) + QStringLiteral(": ") + errorText(error);
}

namespace {
std::string joined(const std::vector<SpeedTestFailure>& failures) {
  QStringList texts;
  for (const SpeedTestFailure& f : failures) texts.append(f.text());
  return texts.join(QStringLiteral("; ")).toStdString();
}
}  // namespace

SpeedTestFailedException::SpeedTestFailedException(std::vector<SpeedTestFailure> failures)
    : std::runtime_error(joined(failures)), m_failures(std::move(failures)) {}

SpeedTestService::SpeedTestService(int port, QString password, std::vector<SpeedTestEndpoint> endpoints,
                                   Clock& clock, Limits limits)
    : m_port(port),
      m_password(std::move(password)),
      m_endpoints(std::move(endpoints)),
      m_clock(clock),
      m_limits(limits) {}

std::vector<SpeedTestEndpoint> SpeedTestService::endpoints(const SpeedTestHosts& hosts) {
  return {
      {QStringLiteral("Cloudflare"), QStringLiteral("/__down?bytes=0"), QStringLiteral("/__down"),
       QStringLiteral("/__up"), QStringLiteral("bytes"), 1, hosts.cloudflare},
      {QStringLiteral("LibreSpeed (Clouvider)"), QStringLiteral("/backend/empty.php"),
       QStringLiteral("/backend/garbage.php"), QStringLiteral("/backend/empty.php"), QStringLiteral("ckSize"),
       1048576, hosts.libreSpeed},
  };
}

std::int64_t SpeedTestService::uploadSize(double downloadMbps) {
  const double bytes = downloadMbps * 1'000'000 / 8 * 2;
  if (!(bytes >= 4096)) return 4096;  // also NaN
  if (bytes >= 1'500'000) return 1'500'000;
  return std::llround(bytes);
}

QByteArray SpeedTestService::uploadPayload(std::int64_t size) {
  QByteArray payload(static_cast<qsizetype>(size), Qt::Uninitialized);
  for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  return payload;
}

QCoro::Task<SpeedTestResult> SpeedTestService::run(OnProgress onProgress) {
  std::vector<SpeedTestFailure> failures;
  for (const SpeedTestEndpoint& endpoint : m_endpoints) {
    SpeedTestPhase phase = SpeedTestPhase::latency;
    std::optional<SpeedTestResult> result;
    std::exception_ptr refusal;
    try {
      QCoro::Task<SpeedTestResult> trying = attempt(endpoint, onProgress, &phase);
      result = co_await trying;
    } catch (const SpeedTestRefused&) {
      refusal = std::current_exception();
    } catch (const SpeedTestError&) {
      failures.push_back(SpeedTestFailure{endpoint.name, phase, std::current_exception()});
    }
    if (refusal) {
      QCoro::Task<bool> probing = listenerRefuses(static_cast<quint16>(m_port), m_clock);
      const bool gone = co_await probing;
      if (gone) throw SpeedTestProxyUnavailableException();
      failures.push_back(SpeedTestFailure{endpoint.name, phase, refusal});
    }
    if (result) {
      SpeedTestResult measured = *result;
      co_return measured;
    }
  }
  throw SpeedTestFailedException(std::move(failures));
}

QCoro::Task<SpeedTestResult> SpeedTestService::attempt(SpeedTestEndpoint endpoint, OnProgress onProgress,
                                                       SpeedTestPhase* phase) {
  if (endpoint.origin.isEmpty()) throw SpeedTestError("not configured");
  const auto report = [&onProgress](SpeedTestProgress progress) {
    if (onProgress) onProgress(progress);
  };
  const auto urlFor = [this, &endpoint](const QString& pathAndQuery, std::optional<std::int64_t> size) {
    QUrl url = endpoint.origin;
    const qsizetype mark = pathAndQuery.indexOf(QLatin1Char('?'));
    url.setPath(mark < 0 ? pathAndQuery : pathAndQuery.left(mark));
    QUrlQuery query(mark < 0 ? QString() : pathAndQuery.mid(mark + 1));
    if (size) query.addQueryItem(endpoint.sizeKey, QString::number(*size));
    query.addQueryItem(QStringLiteral("zelk_test"), cacheBustValue(m_clock));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("cache-control", "no-store");
    // Set by hand, so the client never undoes a compression: the counted
    // bytes are the bytes received.
    request.setRawHeader("accept-encoding", "identity");
    request.setRawHeader("User-Agent", "Zelk-SpeedTest/1.0");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    return request;
  };
  // One client per attempt; destroying it aborts whatever is still open.
  std::unique_ptr<QNetworkAccessManager> client =
      makeLoopbackProxyClient(static_cast<quint16>(m_port), m_password);

  // Latency: one small request, connection set-up through the proxy included.
  report({SpeedTestPhase::latency, 0, 0});
  QElapsedTimer watch;
  watch.start();
  {
    QPointer<QNetworkReply> reply = client->get(urlFor(endpoint.latencyPath, std::nullopt));
    QCoro::Task<> reading = finish(reply, watch, m_limits.step, m_clock);
    co_await reading;
  }
  const std::int64_t latencyMs = watch.elapsed();

  // Download: about 6 MB, read for at most the window.
  *phase = SpeedTestPhase::download;
  report({SpeedTestPhase::download, 0, 0});
  const std::int64_t sizeValue = (kDownloadBytes + endpoint.sizeUnit - 1) / endpoint.sizeUnit;
  QElapsedTimer total;
  total.start();
  // The window and the progress steps run on the clock; the rates come from
  // the bytes over the time they really took.
  Millis lastReport = m_clock.monotonic();
  QPointer<QNetworkReply> reply = client->get(urlFor(endpoint.downloadPath, sizeValue));
  while (reply && !reply->isFinished() &&
         !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    QCoro::Task<bool> waiting = activity(reply, left(total, m_limits.step), m_clock);
    const bool active = co_await waiting;
    if (!active) timedOut();
  }
  if (!reply) throw SpeedTestError("Request cancelled");
  if (reply->isFinished() && reply->error() != QNetworkReply::NoError) checkOutcome(*reply);
  {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) throw SpeedTestError("HTTP " + std::to_string(status));
    const QString mediaType = QString::fromLatin1(reply->rawHeader("Content-Type"))
                                  .section(QLatin1Char(';'), 0, 0)
                                  .trimmed()
                                  .toLower();
    if (mediaType == QLatin1String("text/html") || mediaType == QLatin1String("application/json")) {
      throw SpeedTestError("Unexpected speed test response");
    }
  }
  const Millis windowEnd = m_clock.monotonic() + std::min(m_limits.downloadWindow, m_limits.step);
  qint64 bytes = 0;
  for (;;) {
    if (m_clock.monotonic() >= windowEnd || !reply) break;
    if (reply->bytesAvailable() > 0) {
      bytes += reply->readAll().size();
      if (m_clock.monotonic() - lastReport >= m_limits.progressEvery) {
        lastReport = m_clock.monotonic();
        report(
            {SpeedTestPhase::download, megabits(static_cast<double>(bytes), total.nsecsElapsed() / 1000), 0});
      }
      continue;
    }
    if (reply->isFinished()) break;
    QCoro::Task<bool> waiting = activity(reply, windowEnd - m_clock.monotonic(), m_clock);
    const bool active = co_await waiting;
    if (!active) break;
  }
  if (!reply) throw SpeedTestError("Request cancelled");
  const bool readFailed = reply->isFinished() && reply->error() != QNetworkReply::NoError;
  const QString readError = reply->errorString();
  reply->abort();
  if (readFailed) throw SpeedTestError(readError.toStdString());
  if (bytes == 0) throw SpeedTestError("Empty speed test response");
  const double downloadMbps = megabits(static_cast<double>(bytes), total.nsecsElapsed() / 1000);

  report({SpeedTestPhase::upload, downloadMbps, 0});
  *phase = SpeedTestPhase::upload;
  const std::int64_t size = uploadSize(downloadMbps);
  QNetworkRequest upload = urlFor(endpoint.uploadPath, std::nullopt);
  upload.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
  upload.setHeader(QNetworkRequest::ContentLengthHeader, static_cast<qlonglong>(size));
  QElapsedTimer sending;
  sending.start();
  {
    QPointer<QNetworkReply> posted = client->post(upload, uploadPayload(size));
    QCoro::Task<> reading = finish(posted, sending, m_limits.step, m_clock);
    co_await reading;
  }
  const double uploadMbps = megabits(static_cast<double>(size), sending.nsecsElapsed() / 1000);
  report({SpeedTestPhase::done, downloadMbps, uploadMbps});
  co_return SpeedTestResult{downloadMbps, uploadMbps, latencyMs};
}

}  // namespace zelk
