#include "free_subscriptions/transport/zelk_free_transport.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/text/utf8_text.h"
#include "free_subscriptions/transport/free_transport_crypto.h"

namespace zelk {

namespace {

using Json = nlohmann::json;

constexpr const char* kSecurePath = "/api/client/free-subscriptions/secure/";

[[noreturn]] void failWith(const char* message) { throw std::runtime_error(message); }

std::int64_t nowSeconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::string nonceText() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : freecrypto::randomBytes(16)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

struct SignedReply {
  QByteArray body;
  std::string canonical;
};

// One signed exchange. Every argument is a copy: the coroutine may outlive
// its caller's frame.
QCoro::Task<SignedReply> signedRequest(FreeTransportSettings settings, Clock& clock, FreeSecureSend send,
                                       std::string resource, std::string token, std::string signingKey,
                                       std::string body) {
  const std::string method = resource == "session" ? "POST" : "GET";
  const std::string path = kSecurePath + resource;
  const std::string time = std::to_string(nowSeconds(clock));
  const std::string nonce = nonceText();
  const std::string canonical = settings.requestLabel.toStdString() + '\n' + method + '\n' + path + '\n' +
                                time + '\n' + nonce + '\n' + token + '\n' + freecrypto::sha256Hex(body);
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("X-Zelk-Key-ID"), settings.keyId);
  headers.insert(QStringLiteral("X-Zelk-Time"), QString::fromStdString(time));
  headers.insert(QStringLiteral("X-Zelk-Nonce"), QString::fromStdString(nonce));
  headers.insert(QStringLiteral("X-Zelk-Session"), QString::fromStdString(token));
  headers.insert(QStringLiteral("X-Zelk-Signature"),
                 QString::fromStdString(freecrypto::encode(freecrypto::mac(signingKey, canonical))));
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  QUrl address = settings.origin;
  address.setPath(QString::fromStdString(path));
  FreeSecureResponse response;
  {
    // Scoped: the result keeps its own share of the body, which would make
    // the decryption in place copy all of it first.
    SharedResult<FreeSecureResponse> sending =
        send(QString::fromStdString(method), address.toString(), headers, QString::fromStdString(body));
    response = co_await sending;
  }
  if (response.status != 200) failWith("Free subscription request unavailable");
  co_return SignedReply{std::move(response.body), canonical};
}

// The session token of a session reply; throws as the reply deserves.
std::string sessionToken(const QByteArray& body, std::int64_t now) {
  const Json reply = Json::parse(body.cbegin(), body.cend());  // the reader's own error when not JSON
  const auto invalid = [] { failWith("Invalid free subscription session"); };
  if (!reply.is_object()) invalid();
  const auto version = reply.find("version");
  const auto token = reply.find("token");
  const auto expires = reply.find("expires_at");
  if (version == reply.end() || !version->is_number_integer() || *version != 1) invalid();
  if (token == reply.end() || !token->is_string()) invalid();
  const std::string text = token->get<std::string>();
  const qsizetype length = QString::fromStdString(text).size();
  if (length < 1 || length > ZelkFreeTransport::kMaxTokenLength) invalid();
  if (expires == reply.end() || !expires->is_number_integer()) invalid();
  const bool later = expires->is_number_unsigned()
                         ? expires->get<std::uint64_t>() > static_cast<std::uint64_t>(now)
                         : expires->get<std::int64_t>() > now;
  if (!later) invalid();
  return text;
}

// The fields of a reply envelope that decryption reads; the texts point
// into the body or into the document read from it.
struct SealedEnvelope {
  bool versionOne = false;      // "v" is the integer 1
  bool algorithmKnown = false;  // "alg" is "A256GCM"
  std::optional<std::string_view> iv;
  std::optional<std::string_view> ciphertext;
};

SealedEnvelope sealedEnvelopeOf(const Json& envelope) {
  SealedEnvelope fields;
  if (!envelope.is_object()) return fields;
  const auto text = [&envelope](const char* name) -> std::optional<std::string_view> {
    const auto it = envelope.find(name);
    if (it == envelope.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  const auto v = envelope.find("v");
  fields.versionOne = v != envelope.end() && v->is_number_integer() && *v == 1;
  fields.algorithmKnown = text("alg") == std::string_view("A256GCM");
  fields.iv = text("iv");
  fields.ciphertext = text("ciphertext");
  return fields;
}

// Reads the envelope as the server writes it without building a document:
// one object of plain texts (no escapes) and integers. The ciphertext is
// most of a 12 MiB reply; it is taken where it lies instead of being copied
// character by character into a document. False for anything else, which
// the JSON reader then reads; what is read here is what it would read.
bool readPlainEnvelope(std::string_view body, SealedEnvelope& fields) {
  if (!text::isValidUtf8(body)) return false;
  std::size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r'))
      ++at;
  };
  const auto take = [&](char c) {
    skipBlanks();
    if (at >= body.size() || body[at] != c) return false;
    ++at;
    return true;
  };
  // A text without escapes or control characters, its quotes left out.
  const auto plainText = [&]() -> std::optional<std::string_view> {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at;
    while (at < body.size() && body[at] != '"') {
      if (body[at] == '\\' || static_cast<unsigned char>(body[at]) < 0x20) return std::nullopt;
      ++at;
    }
    if (at >= body.size()) return std::nullopt;
    return body.substr(start, at++ - start);
  };
  // An integer as JSON writes it: no fraction, exponent or leading zero.
  const auto integer = [&]() -> std::optional<std::string_view> {
    const std::size_t start = at;
    if (at < body.size() && body[at] == '-') ++at;
    const std::size_t digits = at;
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
    if (at == digits || (body[digits] == '0' && at - digits > 1)) return std::nullopt;
    if (at < body.size() && (body[at] == '.' || body[at] == 'e' || body[at] == 'E')) return std::nullopt;
    // Past 18 digits the JSON reader may make a float of it.
    if (at - digits > 18) return std::nullopt;
    return body.substr(start, at - start);
  };
  SealedEnvelope found;
  if (!take('{')) return false;
  skipBlanks();
  if (at < body.size() && body[at] == '}') {
    ++at;
  } else {
    do {
      const std::optional<std::string_view> key = plainText();
      if (!key || !take(':')) return false;
      skipBlanks();
      if (at >= body.size()) return false;
      std::optional<std::string_view> textValue;
      std::optional<std::string_view> number;
      if (body[at] == '"') {
        textValue = plainText();
        if (!textValue) return false;
      } else {
        number = integer();
        if (!number) return false;
      }
      // A later member of the same name replaces an earlier one.
      if (*key == "v") {
        found.versionOne = number == std::string_view("1");
      } else if (*key == "alg") {
        found.algorithmKnown = textValue == std::string_view("A256GCM");
      } else if (*key == "iv") {
        found.iv = textValue;
      } else if (*key == "ciphertext") {
        found.ciphertext = textValue;
      }
    } while (take(','));
    if (!take('}')) return false;
  }
  skipBlanks();
  if (at != body.size()) return false;
  fields = found;
  return true;
}

[[noreturn]] void failEnvelope() { failWith("Invalid encrypted subscription"); }

// The text sealed in an envelope. With `writable`, the ciphertext's own
// memory (inside a reply this fetch owns) takes the decoded bytes and then
// the text, instead of two fresh copies of most of 12 MiB.
QString openEnvelope(const SealedEnvelope& fields, char* writable, std::string_view sessionKey,
                     std::string_view requestText, std::string_view responseLabel) {
  if (!fields.versionOne || !fields.algorithmKnown || !fields.iv || !fields.ciphertext) failEnvelope();
  const std::optional<std::string> nonce = freecrypto::decode(*fields.iv);
  std::optional<std::string> copy;
  std::optional<std::size_t> size;
  char* sealed = writable;
  if (writable) {
    size = freecrypto::decodeInto(*fields.ciphertext, writable);
  } else if ((copy = freecrypto::decode(*fields.ciphertext))) {
    sealed = copy->data();
    size = copy->size();
  }
  if (!nonce || nonce->size() != 12 || !size || *size < 16) failEnvelope();
  const std::string responseKey = freecrypto::mac(sessionKey, responseLabel);
  freecrypto::openAesGcmInPlace(responseKey, *nonce, sealed, *size, requestText);
  const std::string_view plain(sealed, *size - 16);
  if (!text::isValidUtf8(plain)) failWith("Decrypted subscription is not valid UTF-8");
  return QString::fromUtf8(plain.data(), static_cast<qsizetype>(plain.size()));
}

// As decryptResponse, for a reply body that is this fetch's own to change.
QString decryptOwnedReply(QByteArray& body, std::string_view sessionKey, std::string_view requestText,
                          std::string_view responseLabel) {
  const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
  SealedEnvelope fields;
  if (!readPlainEnvelope(text, fields) || !fields.ciphertext)
    return ZelkFreeTransport::decryptResponse(text, sessionKey, requestText, responseLabel);
  // The texts point into the body; its writable memory may be another copy.
  const std::size_t offset = static_cast<std::size_t>(fields.ciphertext->data() - text.data());
  char* writable = body.data();
  const std::string_view base(writable, text.size());
  fields.ciphertext = base.substr(offset, fields.ciphertext->size());
  if (fields.iv)
    fields.iv = base.substr(static_cast<std::size_t>(fields.iv->data() - text.data()), fields.iv->size());
  return openEnvelope(fields, writable + offset, sessionKey, requestText, responseLabel);
}

QCoro::Task<QString> fetchResource(FreeTransportSettings settings, Clock& clock, FreeSecureSend send,
                                   std::string resource) {
  const std::optional<std::string> key = freecrypto::decode(settings.key.toStdString());
  // Nothing set at all is "not configured"; a key set but unusable is a fault
  // of the configuration, which a retry after mending it can pass.
  if (settings.key.isEmpty() && settings.keyId.isEmpty()) {
    throw FreeServiceNotConfigured("Free subscription authorization unavailable");
  }
  if (!key || key->size() != 32 || settings.keyId.isEmpty() || !settings.labelsValid()) {
    failWith("Free subscription authorization unavailable");
  }
  if (settings.origin.isEmpty()) throw FreeServiceNotConfigured("Free subscription request unavailable");
  auto opening = signedRequest(settings, clock, send, "session", std::string(), *key, "{}");
  const SignedReply session = co_await opening;
  const std::string token = sessionToken(session.body, nowSeconds(clock));
  const std::string sessionKey = freecrypto::mac(*key, settings.sessionLabel.toStdString() + '\n' + token);
  auto fetching = signedRequest(settings, clock, send, resource, token, sessionKey, std::string());
  SignedReply reply = co_await fetching;
  QString text =
      decryptOwnedReply(reply.body, sessionKey, reply.canonical, settings.responseLabel.toStdString());
  co_return text;
}

QCoro::Task<nlohmann::ordered_json> fetchCatalog(FreeTransportSettings settings, Clock& clock,
                                                 FreeSecureSend send) {
  auto fetching = fetchResource(std::move(settings), clock, std::move(send), "catalog");
  const QString text = co_await fetching;
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
  if (!document.is_object() || !document.contains("subscriptions") || !document["subscriptions"].is_array()) {
    failWith("Invalid free catalog");
  }
  nlohmann::ordered_json list = document["subscriptions"];
  co_return list;
}

}  // namespace

ZelkFreeTransport::ZelkFreeTransport(ReadSettings settings, Clock& clock, FreeSecureSend send)
    : m_settings(std::move(settings)),
      m_clock(clock),
      m_send(send ? std::move(send) : builtInSender(clock)) {}

bool ZelkFreeTransport::isManagedUrl(const QString& url) const {
  return isManagedUrl(url, m_settings().managedHosts);
}

bool ZelkFreeTransport::isManagedUrl(const QString& text, const QStringList& managedHosts) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().toLower() != QLatin1String("https")) return false;
  if (url.port() != -1 && url.port() != 443) return false;
  // Any "@" in the authority carries user information, even an empty one.
  if (url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) return false;
  if (url.hasQuery() || url.hasFragment()) return false;
  const QString host = url.host().toLower();
  if (host.isEmpty() || !managedHosts.contains(host)) return false;
  const QString path = url.path(QUrl::FullyEncoded);
  return path == QLatin1String("/api/client/free-subscriptions/verified") ||
         path == QLatin1String("/api/client/free-subscriptions/secure/verified");
}

SharedResult<nlohmann::ordered_json> ZelkFreeTransport::catalog() { return catalog(m_send); }

SharedResult<nlohmann::ordered_json> ZelkFreeTransport::catalog(FreeSecureSend send) {
  return SharedResult<nlohmann::ordered_json>::run(fetchCatalog(m_settings(), m_clock, std::move(send)));
}

SharedResult<QString> ZelkFreeTransport::fetchVerifiedSubscription(const QString& url, FreeSecureSend send) {
  FreeTransportSettings settings = m_settings();
  if (!isManagedUrl(url, settings.managedHosts)) {
    return SharedResult<QString>::failed(
        std::make_exception_ptr(std::runtime_error("Invalid free subscription URL")));
  }
  return SharedResult<QString>::run(
      fetchResource(std::move(settings), m_clock, send ? std::move(send) : m_send, "verified"));
}

QString ZelkFreeTransport::decryptResponse(std::string_view body, std::string_view sessionKey,
                                           std::string_view requestText, std::string_view responseLabel) {
  SealedEnvelope fields;
  Json envelope;  // only for a body outside the plain form
  if (!readPlainEnvelope(body, fields)) {
    envelope = Json::parse(body);  // the reader's own error when not JSON
    fields = sealedEnvelopeOf(envelope);
  }
  return openEnvelope(fields, nullptr, sessionKey, requestText, responseLabel);
}

}  // namespace zelk
