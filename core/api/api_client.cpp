#include "core/api/api_client.h"

#include <cmath>
#include <limits>

#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QUrlQuery>

#include "core/api/maker_api_origin.h"
#include "core/api/os_version.h"
#include "core/api/platform_words.h"
#include "core/api/response_body.h"

namespace zelk {

namespace {

const QString kCertificateRejected = QStringLiteral("证书校验失败");
const QString kConnectionFailed = QStringLiteral("网络连接失败");
const QString kUnknownError = QStringLiteral("未知错误");
const QString kCancelled = QStringLiteral("请求已取消");
const QString kTimedOut = QStringLiteral("网络超时，请检查连接");
const QString kNotConfigured = QStringLiteral("服务地址未配置");
const QString kInvalidOrigin = QStringLiteral("服务地址无效");

QString requestFailed(int code) { return QStringLiteral("请求失败 (%1)").arg(code); }

int clampToInt(double value) {
  const double truncated = std::trunc(value);
  if (!(truncated >= std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (truncated > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(truncated);
}

const char* kindName(ApiKind kind) {
  switch (kind) {
    case ApiKind::Object:
      return "object";
    case ApiKind::List:
      return "array";
    case ApiKind::Text:
      return "string";
    case ApiKind::Number:
      return "number";
    case ApiKind::Boolean:
      return "boolean";
  }
  return "object";
}

bool hasKind(const ApiJson& value, ApiKind kind) {
  switch (kind) {
    case ApiKind::Object:
      return value.is_object();
    case ApiKind::List:
      return value.is_array();
    case ApiKind::Text:
      return value.is_string();
    case ApiKind::Number:
      return value.is_number();
    case ApiKind::Boolean:
      return value.is_boolean();
  }
  return false;
}

bool isJsonContentType(const QByteArray& header) {
  const QByteArray mime = header.split(';').first().trimmed().toLower();
  return mime == "application/json" || mime.endsWith("+json") || mime == "text/json";
}

// A response body as the caller sees it: absent when empty, the decoded JSON
// when the server says it sends JSON and it parses, else the text itself.
ApiJson decodeBody(const QByteArray& body, const QByteArray& contentType) {
  if (body.isEmpty()) return nullptr;
  if (isJsonContentType(contentType)) {
    ApiJson parsed = ApiJson::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return QString::fromUtf8(body).toStdString();
}

std::optional<int> numericCode(const ApiJson& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("code");
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return clampToInt(it->get<double>());
}

QString textMember(const ApiJson& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

std::optional<ApiJson> dataMember(const ApiJson& body) {
  auto it = body.find("data");
  if (it == body.end()) return std::nullopt;
  return *it;
}

}  // namespace

struct ApiClient::Exchange {
  enum class Failure { None, Certificate, Connection, Cancelled, Timeout, Other };
  Failure failure = Failure::None;
  std::optional<int> status;
  QByteArray body;
  QByteArray contentType;
  QString errorText;
};

ApiClient::ApiClient(OriginReader origin, TokenReader tokenReader, std::function<void()> onUnauthorized,
                     Clock& clock)
    : m_origin(std::move(origin)),
      m_tokenReader(std::move(tokenReader)),
      m_onUnauthorized(std::move(onUnauthorized)),
      m_clock(clock),
      m_userAgent(buildUserAgent(QString::fromLatin1(kAppVersion), QString::fromLatin1(kPlatformName),
                                 osVersionText())),
      m_network(std::make_unique<QNetworkAccessManager>()) {
  // The API stays on its own origin; a redirect elsewhere is a failed call.
  m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

ApiClient::~ApiClient() { *m_alive = false; }

QString ApiClient::buildUserAgent(const QString& version, const QString& platform,
                                  const QString& osVersionText) {
  const QString firstWord = osVersionText.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0);
  return QStringLiteral("Zelk/%1 (%2; %3)").arg(version, platform, firstWord);
}

bool ApiClient::isPublicPath(const QString& path) {
  static const char* const kPublic[] = {"/client/check-update", "/auth/send-code",  "/auth/verify-code",
                                        "/auth/login",          "/auth/register",   "/auth/qr/create",
                                        "/auth/qr/status",      "/auth/qr/exchange"};
  for (const char* suffix : kPublic) {
    if (path.endsWith(QLatin1String(suffix))) return true;
  }
  return false;
}

QCoro::Task<ApiJson> ApiClient::get(QString path, ApiQuery query, ApiExpect expect,
                                    ApiRequestOptions options) {
  auto sendingGET = send("GET", std::move(path), std::move(query), std::nullopt, expect, options);
  ApiJson result = co_await sendingGET;
  co_return result;
}

bool ApiClient::configured() const {
  return MakerApiOrigin::parse(m_origin ? m_origin() : QString()).status !=
         MakerApiOrigin::Status::NotConfigured;
}

QCoro::Task<ApiJson> ApiClient::post(QString path, ApiJson data, ApiExpect expect) {
  auto sendingPOST = send("POST", std::move(path), {}, std::move(data), expect, {});
  ApiJson result = co_await sendingPOST;
  co_return result;
}

QCoro::Task<ApiJson> ApiClient::send(QByteArray verb, QString path, ApiQuery query,
                                     std::optional<ApiJson> body, ApiExpect expect,
                                     ApiRequestOptions options) {
  const MakerApiOrigin origin = MakerApiOrigin::parse(m_origin ? m_origin() : QString());
  if (origin.status == MakerApiOrigin::Status::NotConfigured) throw ApiException(-1, kNotConfigured);
  if (origin.status == MakerApiOrigin::Status::Invalid) throw ApiException(-1, kInvalidOrigin);

  QUrl url = origin.apiBase();
  url.setPath(url.path() + path);
  if (!query.isEmpty()) {
    QUrlQuery urlQuery;
    urlQuery.setQueryItems(query);
    url.setQuery(urlQuery);
  }
  QNetworkRequest request(url);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("User-Agent", m_userAgent.toUtf8());
  request.setMaximumRedirectsAllowed(5);
  for (const auto& [name, value] : options.headers) {
    if (name.compare("Authorization", Qt::CaseInsensitive) != 0) request.setRawHeader(name, value);
  }

  if (!isPublicPath(url.path())) {
    auto alive = m_alive;
    std::optional<QString> token;
    if (m_tokenReader) {
      auto m_tokenReaderStep = m_tokenReader();
      std::optional<QString> read = co_await m_tokenReaderStep;
      token = read;
    }
    if (!*alive) throw ApiException(-3, kCancelled);
    if (token && !token->isEmpty()) request.setRawHeader("Authorization", ("Bearer " + *token).toUtf8());
  }

  const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
  auto alive = m_alive;
  auto transferStep = transfer(request, verb, payload, options);
  Exchange exchange = co_await transferStep;
  if (!*alive) throw ApiException(-3, kCancelled);

  const ApiJson decoded =
      exchange.status ? decodeBody(exchange.body, exchange.contentType) : ApiJson(nullptr);

  // Sign-in expired or missing: the owner of the sign-in state is told, the
  // answer itself goes on to the error mapping unchanged.
  if (exchange.status == 401 || numericCode(decoded) == 1001) {
    if (m_onUnauthorized) m_onUnauthorized();
  }

  if (exchange.failure != Exchange::Failure::None) {
    switch (exchange.failure) {
      case Exchange::Failure::Certificate:
        throw ApiException(-1, kCertificateRejected, exchange.status);
      case Exchange::Failure::Connection:
        throw ApiException(-1, kConnectionFailed, exchange.status);
      case Exchange::Failure::Cancelled:
        throw ApiException(-3, kCancelled, exchange.status);
      case Exchange::Failure::Timeout:
        throw ApiException(-4, kTimedOut, exchange.status);
      default:
        throw ApiException(-1, exchange.errorText.isEmpty() ? kUnknownError : exchange.errorText,
                           exchange.status);
    }
  }

  const int status = *exchange.status;
  if (status >= 500) {
    const std::optional<int> code = numericCode(decoded);
    if (code && *code != 0) {
      const QString message = decoded.contains("message") && decoded["message"].is_string()
                                  ? textMember(decoded, "message")
                                  : requestFailed(*code);
      throw ApiException(*code, message, status, dataMember(decoded));
    }
    throw ApiException(status, QStringLiteral("HTTP %1").arg(status), status);
  }

  ApiJson data = decoded;
  if (decoded.is_object()) {
    auto codeIt = decoded.find("code");
    const int code = codeIt != decoded.end() && codeIt->is_number() ? clampToInt(codeIt->get<double>()) : -1;
    if (code != 0) {
      const QString message = textMember(decoded, "message");
      throw ApiException(code, message.isEmpty() ? requestFailed(code) : message, status,
                         dataMember(decoded));
    }
    data = dataMember(decoded).value_or(ApiJson(nullptr));
  }

  if (hasKind(data, expect.kind)) co_return data;
  if (data.is_null() && expect.allowAbsent) co_return data;
  throw ApiException(-2,
                     QStringLiteral("响应数据类型不匹配：期望 %1，实际 %2")
                         .arg(QLatin1String(kindName(expect.kind)), QLatin1String(data.type_name())),
                     status, data);
}

QCoro::Task<ApiClient::Exchange> ApiClient::transfer(QNetworkRequest request, QByteArray verb,
                                                     QByteArray body, ApiRequestOptions options) {
  QNetworkReply* reply = verb == "GET"    ? m_network->get(request)
                         : verb == "POST" ? m_network->post(request, body)
                                          : m_network->sendCustomRequest(request, verb, body);
  QPointer<QNetworkReply> guard(reply);
  // Connecting (and the TLS handshake) first, then the upload, then the wait
  // for each piece of the answer, each with its own limit.
  const Millis receiveLimit = options.receiveTimeout.value_or(kReceiveTimeout);
  std::shared_ptr<ResponseBody> answer =
      ResponseBody::read(reply, m_clock,
                         {.connect = options.connectTimeout.value_or(kConnectTimeout),
                          .send = options.sendTimeout.value_or(kSendTimeout),
                          .head = receiveLimit,
                          .chunk = receiveLimit,
                          .maxBytes = kMaxBodyBytes});
  auto sslRejected = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [sslRejected](const QList<QSslError>&) {
    *sslRejected = true;  // never ignored: the handshake fails
  });

  auto answering = answer->done();
  co_await answering;
  Exchange ex;
  // The client going away takes its replies with it: the call ends as cancelled.
  if (!answer->finished() || !guard) {
    ex.failure = Exchange::Failure::Cancelled;
    co_return ex;
  }
  const QVariant status = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (answer->timedOut()) {
    ex.failure = Exchange::Failure::Timeout;
  } else if (answer->tooLarge()) {
    ex.failure = Exchange::Failure::Other;
    ex.errorText = QStringLiteral("Response larger than %1 bytes").arg(kMaxBodyBytes);
  } else if (status.isValid() && guard->error() < QNetworkReply::ContentAccessDenied &&
             guard->error() != QNetworkReply::NoError) {
    // A transport failure after the head arrived (the connection dropped mid-body).
    ex.failure = Exchange::Failure::Connection;
  } else if (status.isValid()) {
    ex.status = status.toInt();
    ex.body = answer->bytes();
    ex.contentType = guard->rawHeader("Content-Type");
  } else {
    switch (guard->error()) {
      case QNetworkReply::SslHandshakeFailedError:
        ex.failure = *sslRejected ? Exchange::Failure::Certificate : Exchange::Failure::Connection;
        break;
      case QNetworkReply::OperationCanceledError:
        ex.failure = Exchange::Failure::Cancelled;
        break;
      case QNetworkReply::TimeoutError:
        ex.failure = Exchange::Failure::Timeout;
        break;
      case QNetworkReply::ConnectionRefusedError:
      case QNetworkReply::RemoteHostClosedError:
      case QNetworkReply::HostNotFoundError:
      case QNetworkReply::TemporaryNetworkFailureError:
      case QNetworkReply::NetworkSessionFailedError:
      case QNetworkReply::UnknownNetworkError:
      case QNetworkReply::ProxyConnectionRefusedError:
      case QNetworkReply::ProxyConnectionClosedError:
      case QNetworkReply::ProxyNotFoundError:
      case QNetworkReply::ProxyTimeoutError:
        ex.failure = Exchange::Failure::Connection;
        break;
      default:
        ex.failure = Exchange::Failure::Other;
        ex.errorText = guard->errorString();
        break;
    }
  }
  guard->deleteLater();
  co_return ex;
}

}  // namespace zelk
