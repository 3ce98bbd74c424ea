#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/api/api_exception.h"
#include "core/base/clock.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace zelk {

using ApiJson = nlohmann::ordered_json;

// The kind of `data` a caller expects from an answer.
enum class ApiKind { Object, List, Text, Number, Boolean };
struct ApiExpect {
  ApiKind kind = ApiKind::Object;
  // Whether an absent (null) `data` is an acceptable answer.
  bool allowAbsent = false;
};

// Per-request time-outs (an unset one keeps the client's) and headers added
// to the client's own (the client's Authorization is never replaced).
struct ApiRequestOptions {
  std::optional<Millis> connectTimeout;
  std::optional<Millis> sendTimeout;
  std::optional<Millis> receiveTimeout;
  QList<QPair<QByteArray, QByteArray>> headers;
};

using ApiQuery = QList<QPair<QString, QString>>;

// The one client of the maker's JSON API: base address from the maker-API
// setting plus "/api", our user agent, bearer authentication on private paths,
// the {"code","message","data"} envelope unwrapped, and every failure turned
// into an ApiException.
class ApiClient {
 public:
  using OriginReader = std::function<QString()>;
  using TokenReader = std::function<QCoro::Task<std::optional<QString>>()>;

  static constexpr Millis kConnectTimeout{15'000};
  static constexpr Millis kSendTimeout{15'000};
  static constexpr Millis kReceiveTimeout{30'000};
  // Answers of the API are small; anything larger is not one of them.
  static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;

  // `origin` is read at every call, so a changed setting takes effect at once.
  ApiClient(OriginReader origin, TokenReader tokenReader, std::function<void()> onUnauthorized,
            Clock& clock = Clock::system());
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  static std::unique_ptr<ApiClient> create(OriginReader origin, TokenReader tokenReader,
                                           std::function<void()> onUnauthorized) {
    return std::make_unique<ApiClient>(std::move(origin), std::move(tokenReader), std::move(onUnauthorized));
  }

  QCoro::Task<ApiJson> get(QString path, ApiQuery query, ApiExpect expect, ApiRequestOptions options = {});
  QCoro::Task<ApiJson> post(QString path, ApiJson data, ApiExpect expect);

  const QString& userAgent() const { return m_userAgent; }
  // Whether the maker's host is set at all (read now). Unset, every call fails
  // before sending and no retry can help; an invalid one is the user's to mend.
  bool configured() const;

  // "Zelk/<version> (<platform>; <first word of the OS version text>)".
  static QString buildUserAgent(const QString& version, const QString& platform,
                                const QString& osVersionText);
  // Paths that never carry the bearer token.
  static bool isPublicPath(const QString& path);

 private:
  struct Exchange;
  QCoro::Task<ApiJson> send(QByteArray verb, QString path, ApiQuery query, std::optional<ApiJson> body,
                            ApiExpect expect, ApiRequestOptions options);
  QCoro::Task<Exchange> transfer(QNetworkRequest request, QByteArray verb, QByteArray body,
                                 ApiRequestOptions options);

  OriginReader m_origin;
  TokenReader m_tokenReader;
  std::function<void()> m_onUnauthorized;
  Clock& m_clock;
  QString m_userAgent;
  std::unique_ptr<QNetworkAccessManager> m_network;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
