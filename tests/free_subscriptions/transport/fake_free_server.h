/*
 * Plays the server side of the free subscription channel in memory and supplies matching settings.
 * A request goes through answer(), which rebuilds the signed text, records the request, runs the
 * checks and then replies with a session document or a sealed envelope. The session key comes from
 * the shared key and the current token, so the token must stay the same between the session reply
 * and the resource request that uses it. Overrides and statuses shape a reply only while no check
 * has failed. Requests can come through the sender from send() or, from a local HTTP server,
 * through answerRequest().
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <QMap>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "free_subscriptions/transport/free_transport_crypto.h"
#include "free_subscriptions/transport/free_transport_settings.h"
#include "free_subscriptions/transport/zelk_free_transport.h"

namespace zelk::test {

// AES-256-GCM over `plain` for the additional data `aad`: the ciphertext
// goes to `out` (as long as `plain`) when it is given and is dropped
// otherwise; the 16-byte tag is returned.
inline std::string gcmSeal(const std::string& key, const std::string& iv, std::string_view plain,
                           const std::string& aad, char* out = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  // The cipher is chosen first without key or IV, because the IV length has to be set before the
  // IV itself is handed over.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // A null output buffer marks these bytes as additional data: they are covered by the tag but not
  // encrypted. They must go in before the first plaintext byte.
  EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  // With `out` the text is sealed in one pass. Without it, pieces overwrite a 64 KiB scratch
  // buffer, so 70000 bytes take two passes, of 65536 and 4464.
  std::vector<unsigned char> scratch(out ? 0 : std::size_t(1) << 16);
  const std::size_t step = out ? std::max<std::size_t>(plain.size(), 1) : scratch.size();
  for (std::size_t at = 0; at < plain.size(); at += step) {
    const std::size_t piece = std::min(step, plain.size() - at);
    EVP_EncryptUpdate(ctx, out ? reinterpret_cast<unsigned char*>(out + at) : scratch.data(), &length,
                      reinterpret_cast<const unsigned char*>(plain.data() + at), static_cast<int>(piece));
  }
  unsigned char tag[16];
  unsigned char rest[16];
  // GCM has no padding, so this adds no ciphertext, but the tag can be read only after it.
  EVP_EncryptFinal_ex(ctx, rest, &length);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(tag), 16);
}

// AES-256-GCM sealing as the maker's server does it: ciphertext then tag.
inline std::string sealAesGcm(const std::string& key, const std::string& iv, const std::string& plain,
                              const std::string& aad) {
  std::string out(plain.size(), '\0');
  // Both operands are evaluated before the strings are joined, and `out` is passed by reference,
  // so it already holds the ciphertext when it is copied. Ten bytes of plaintext give 26 bytes.
  return out + gcmSeal(key, iv, plain, aad, out.data());
}

// The maker's side of the channel, in memory: it checks every header and
// signature of both requests and seals the resource for the request it got.
// A failed check answers 401, as the real server would.
class FakeFreeServer {
 public:
  struct Seen {
    QString method;
    QString path;
    QMap<QString, QString> headers;
    QString body;
    std::string canonical;
  };

  FakeFreeServer(Clock& clock, FreeTransportSettings settings)
      : m_clock(clock), m_settings(std::move(settings)) {
    // The key is decoded without a check, so the settings must hold decodable base64url. The
    // settings are the server's own copy: a test that changes its settings later does not change
    // what is expected here.
    m_key = *freecrypto::decode(m_settings.key.toStdString());
  }

  std::string plaintext = "{\"subscriptions\":[]}";
  std::string token = "session-token-1";
  // Overrides of what the server answers; each sees the request's canonical text.
  std::function<std::optional<std::string>(std::int64_t now)> sessionReply;
  // Gets the session key and the request text so that an override can call envelope() with one
  // part altered. An empty optional gives an empty body.
  std::function<std::optional<std::string>(const std::string& sessionKey, const std::string& canonical)>
      resourceReply;
  qint64 sessionStatus = 200;
  qint64 resourceStatus = 200;
  // At 0 the header must name the very second of the server's clock, which suits a shared fake
  // clock.
  std::int64_t timeSlack = 0;  // seconds
  std::vector<Seen> seen;
  // Names of the failed checks. Nothing here clears the list, so after one failure later requests
  // get 401 too.
  std::vector<std::string> failures;

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_clock.now().time_since_epoch()).count();
  }

  // Seals `plain` under a key derived from the session key, with a fresh IV. The request text is
  // the additional data, which ties the reply to the time and nonce of that one request.
  std::string envelope(const std::string& sessionKey, const std::string& canonical,
                       const std::string& plain) {
    const std::string iv = freecrypto::randomBytes(12);
    const std::string responseKey = freecrypto::mac(sessionKey, m_settings.responseLabel.toStdString());
    nlohmann::json e = {{"v", 1},
                        {"alg", "A256GCM"},
                        {"iv", freecrypto::encode(iv)},
                        {"ciphertext", freecrypto::encode(sealAesGcm(responseKey, iv, plain, canonical))}};
    return e.dump();
  }

  std::string sessionKey() const {
    return freecrypto::mac(m_key, m_settings.sessionLabel.toStdString() + "\n" + token);
  }

  FreeSecureResponse answer(const QString& method, const QString& uri, const QMap<QString, QString>& headers,
                            const QString& body) {
    const QUrl url(uri);
    const std::string path = url.path().toStdString();
    const bool session = path == "/api/client/free-subscriptions/secure/session";
    const std::string signingKey = session ? m_key : sessionKey();
    // Seven lines: label, method, path, time, nonce, session and body hash. An empty session still
    // takes its line, so a session request has a blank line before the hash.
    const std::string canonical = m_settings.requestLabel.toStdString() + "\n" + method.toStdString() + "\n" +
                                  path + "\n" + headers.value(QStringLiteral("X-Zelk-Time")).toStdString() +
                                  "\n" + headers.value(QStringLiteral("X-Zelk-Nonce")).toStdString() + "\n" +
                                  headers.value(QStringLiteral("X-Zelk-Session")).toStdString() + "\n" +
                                  freecrypto::sha256Hex(body.toStdString());
    // Recorded before the checks, so refused requests are listed as well.
    seen.push_back({method, url.path(), headers, body, canonical});
    check(headers.value(QStringLiteral("X-Zelk-Key-ID")) == m_settings.keyId, "key id");
    check(headers.value(QStringLiteral("Content-Type")) == QLatin1String("application/json"), "content type");
    // A missing header and an empty one both read as empty text, so presence needs its own check.
    check(headers.contains(QStringLiteral("X-Zelk-Session")), "session header present");
    // A real clock may turn a second between the two sides.
    check(std::llabs(headers.value(QStringLiteral("X-Zelk-Time")).toLongLong() - now()) <= timeSlack, "time");
    check(isNonce(headers.value(QStringLiteral("X-Zelk-Nonce"))), "nonce");
    check(headers.value(QStringLiteral("X-Zelk-Signature")).toStdString() ==
              freecrypto::encode(freecrypto::mac(signingKey, canonical)),
          "signature");
    if (session) {
      check(method == QLatin1String("POST") && body == QLatin1String("{}"), "session request");
      check(headers.value(QStringLiteral("X-Zelk-Session")).isEmpty(), "empty session");
      if (!failures.empty()) return {401, QByteArray()};
      const std::optional<std::string> reply =
          sessionReply ? sessionReply(now())
                       : nlohmann::json{{"version", 1}, {"token", token}, {"expires_at", now() + 300}}.dump();
      return {sessionStatus, QByteArray::fromStdString(reply.value_or(""))};
    }
    check(method == QLatin1String("GET") && body.isEmpty(), "resource request");
    check(headers.value(QStringLiteral("X-Zelk-Session")).toStdString() == token, "token");
    if (!failures.empty()) return {401, QByteArray()};
    const std::optional<std::string> reply =
        resourceReply ? resourceReply(sessionKey(), canonical) : envelope(sessionKey(), canonical, plaintext);
    return {resourceStatus, QByteArray::fromStdString(reply.value_or(""))};
  }

  // The answer to a request as a local HTTP server read it (method, target,
  // header names looked up case-blind, body).
  template <typename HttpRequest>
  FreeSecureResponse answerRequest(const HttpRequest& request) {
    static const QStringList names = {QStringLiteral("X-Zelk-Key-ID"),    QStringLiteral("X-Zelk-Time"),
                                      QStringLiteral("X-Zelk-Nonce"),     QStringLiteral("X-Zelk-Session"),
                                      QStringLiteral("X-Zelk-Signature"), QStringLiteral("Content-Type")};
    QMap<QString, QString> headers;
    for (const QString& name : names) {
      // Headers that were not received stay out of the map, which lets answer() tell a missing
      // header from an empty one.
      if (request.hasHeader(name.toLatin1()))
        headers.insert(name, QString::fromUtf8(request.header(name.toLatin1())));
    }
    // The made-up host only turns the target into a full URL; answer() uses nothing but its path.
    return answer(QString::fromLatin1(request.method),
                  QStringLiteral("http://h") + QString::fromLatin1(request.target), headers,
                  QString::fromUtf8(request.body));
  }

  FreeSecureSend send() {
    // The sender keeps a pointer to this server, which must outlive it. The answer is ready before
    // the call returns.
    return [this](const QString& method, const QString& uri, const QMap<QString, QString>& headers,
                  const QString& body) {
      return SharedResult<FreeSecureResponse>::completed(answer(method, uri, headers, body));
    };
  }

 private:
  static bool isNonce(const QString& nonce) {
    // 16 bytes as lowercase hex; uppercase digits are refused.
    if (nonce.size() != 32) return false;
    for (QChar c : nonce) {
      if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
            (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
        return false;
    }
    return true;
  }
  void check(bool ok, const char* what) {
    // Goes on after a failure, so one bad request can leave several names.
    if (!ok) failures.push_back(what);
  }

  Clock& m_clock;
  FreeTransportSettings m_settings;
  std::string m_key;
};

// Settings that match the server above, with the API at `origin`.
inline FreeTransportSettings fakeFreeSettings(
    const QUrl& origin = QUrl(QStringLiteral("https://api.zelk.test"))) {
  FreeTransportSettings s;
  s.origin = origin;
  s.keyId = QStringLiteral("client-7");
  // 43 unpadded characters: ten groups of four give 30 bytes and the last three give 2, together
  // 32.
  s.key = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA");
  s.requestLabel = QStringLiteral("zelk-req-v1");
  s.sessionLabel = QStringLiteral("zelk-session-key-v1");
  s.responseLabel = QStringLiteral("zelk-response-key-v1");
  // The first managed host follows `origin`, so a local server's address is managed too.
  s.managedHosts = {origin.host().toLower(), QStringLiteral("sub.zelk.test"),
                    QStringLiteral("cdn.zelk.test")};
  return s;
}

}  // namespace zelk::test
