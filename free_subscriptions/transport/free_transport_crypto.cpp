#include "free_subscriptions/transport/free_transport_crypto.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zelk::freecrypto {

namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character in the URL-safe alphabet, -1 for any other.
const std::array<signed char, 256>& urlDigits() {
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kUrlAlphabet.size(); ++i)
      t[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  return table;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

[[noreturn]] void cipherFailed() { throw std::runtime_error("Encrypted subscription failed authentication"); }

}  // namespace

std::string mac(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 unavailable");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string randomBytes(int count) {
  std::string out(static_cast<std::size_t>(count), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
    throw std::runtime_error("Secure random source unavailable");
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::size_t> decodeInto(std::string_view text, char* out) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // A single leftover character carries fewer than 8 bits: no encoder writes it.
  const std::size_t rest = body.size() % 4;
  if (rest == 1) return std::nullopt;
  // Padding, when present, is exactly what restores a multiple of four.
  if (padding != 0 && (padding > 2 || (body.size() + padding) % 4 != 0)) return std::nullopt;
  const std::array<signed char, 256>& digits = urlDigits();
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t quads = body.size() / 4;
  char* o = out;
  // Four characters give three bytes; a character outside the alphabet
  // makes one of the four negative. All four are read before the three are
  // written, so `out` may be the text itself.
  for (std::size_t q = 0; q < quads; ++q, in += 4, o += 3) {
    const int a = digits[in[0]], b = digits[in[1]], c = digits[in[2]], d = digits[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  if (rest != 0) {
    const int a = digits[in[0]], b = digits[in[1]], c = rest == 3 ? digits[in[2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>((v >> 8) & 0xFF);
  }
  return static_cast<std::size_t>(o - out);
}

std::optional<std::string> decode(std::string_view text) {
  // Sized once: a subscription's ciphertext is most of a 12 MiB reply.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  const std::optional<std::size_t> size = decodeInto(text, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

namespace {

// Decrypts `sealed` (ciphertext then tag) into `out`, which may be `sealed`
// itself: GCM works byte by byte, so the text can replace the ciphertext.
void openAesGcmInto(std::string_view key, std::string_view iv, std::string_view sealed, std::string_view aad,
                    char* out) {
  constexpr std::size_t kTag = 16;
  if (key.size() != 32 || sealed.size() < kTag) cipherFailed();
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-256-GCM unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, n) != 1) {
    throw std::runtime_error("AES-256-GCM unavailable");
  }
  int length = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    cipherFailed();
  }
  // The tag is read before the text may overwrite the ciphertext.
  const std::size_t textSize = sealed.size() - kTag;
  std::array<unsigned char, kTag> tag{};
  std::memcpy(tag.data(), sealed.data() + textSize, kTag);
  if (textSize > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out), &length,
                                        reinterpret_cast<const unsigned char*>(sealed.data()),
                                        static_cast<int>(textSize)) != 1) {
    cipherFailed();
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) != 1) {
    cipherFailed();
  }
  int finalLength = 0;
  unsigned char rest[16];
  if (EVP_DecryptFinal_ex(ctx.get(), rest, &finalLength) != 1) cipherFailed();
}

}  // namespace

std::string openAesGcm(std::string_view key, std::string_view iv, std::string_view sealed,
                       std::string_view aad) {
  std::string plain(sealed.size() < 16 ? 0 : sealed.size() - 16, '\0');
  openAesGcmInto(key, iv, sealed, aad, plain.data());
  return plain;
}

void openAesGcmInPlace(std::string_view key, std::string_view iv, char* sealed, std::size_t size,
                       std::string_view aad) {
  openAesGcmInto(key, iv, std::string_view(sealed, size), aad, sealed);
}

}  // namespace zelk::freecrypto
