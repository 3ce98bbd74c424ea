/*
 * Turns random bytes from OpenSSL into text that fits in a URL: 16 bytes give 22 characters, as
 * the padding is dropped.
 */
#include "core/mihomo/loopback_proxy_credentials.h"

#include <stdexcept>

#include <openssl/rand.h>
#include <QByteArray>

namespace zelk {

QString randomToken(int bytes) {
  QByteArray raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("secure random source failed");
  return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace zelk
