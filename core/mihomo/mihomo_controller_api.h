#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringDecoder>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/mihomo/traffic_stats.h"

class QNetworkReply;

namespace zelk {

// Delay results of a group test, member name to milliseconds, in answer order.
using GroupDelays = std::vector<std::pair<QString, int>>;

// A running /traffic subscription. Destroying or cancelling it aborts the body;
// after that no callback runs.
class TrafficSubscription {
 public:
  virtual ~TrafficSubscription() = default;
  virtual void cancel() = 0;
};

// The one client of the core's local controller at 127.0.0.1:<port>. Requests
// are independent; the client keeps nothing between them but its settings.
class MihomoControllerApi : public QObject {
  Q_OBJECT

 public:
  MihomoControllerApi(int port, QString secret, Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~MihomoControllerApi() override;

  int port() const { return m_port; }
  // The port of the core about to start; requests from now on go there.
  void setPort(int port) { m_port = port; }

  QCoro::Task<nlohmann::ordered_json> getConfigs();
  QCoro::Task<QString> getVersion();
  QCoro::Task<nlohmann::ordered_json> getProxies();
  QCoro::Task<> selectProxy(QString group, QString name);
  // -1 for every failure: callers read it as "no answer".
  QCoro::Task<int> testNodeDelay(QString name, QString url);
  // 504 (no member answered) gives an empty list.
  QCoro::Task<GroupDelays> testGroupDelay(QString group, QString url);
  QCoro::Task<nlohmann::ordered_json> getConnections();
  // The same answer as sent, for readers that skip the document: the body
  // when the core declared JSON, else empty.
  QCoro::Task<QByteArray> getConnectionsText();
  QCoro::Task<> closeConnection(QString id);
  QCoro::Task<> closeAllConnections();
  QCoro::Task<> reloadConfig(QString path);

  // Streams GET /traffic. Malformed lines are skipped; any other failure, the
  // request's own included, ends the stream through `onEnd` with the error;
  // the core closing the body ends it with no error.
  std::unique_ptr<TrafficSubscription> streamTraffic(std::function<void(TrafficStats)> onSample,
                                                     std::function<void(std::exception_ptr)> onEnd);

  // Time-outs, overridable by tests.
  static constexpr Millis kReceiveTimeout{5000};
  static constexpr Millis kDelayReceiveTimeout{9000};
  // The longest /traffic line gathered without a line break (64 KiB of text).
  static constexpr qsizetype kMaxTrafficLine = 64 * 1024;

 private:
  struct Response;
  QNetworkReply* sendRaw(const QByteArray& verb, const QString& path, const QUrlQuery& query,
                         const QByteArray& body);
  // `parse` false leaves the body as text in Response::json.
  QCoro::Task<Response> send(QByteArray verb, QString path, QUrlQuery query, QByteArray body,
                             Millis receiveTimeout, bool parse = true);
  QCoro::Task<Response> safeSend(QByteArray verb, QString path, QUrlQuery query = {}, QByteArray body = {},
                                 bool parse = true);

  int m_port;
  QString m_secret;
  Clock& m_clock;
  QNetworkAccessManager m_network;
};

}  // namespace zelk
