#include "core/storage/posix/key_file_data_protector.h"

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/storage/secure_file_io.h"

namespace zelk {

namespace {

constexpr std::array<char, 5> kHeader{'Z', 'L', 'K', 'S', '\x01'};
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

[[noreturn]] void failProtect(std::uint32_t code) { throw ProtectionError(kProtectFailure, code); }
[[noreturn]] void failUnprotect(std::uint32_t code) { throw ProtectionError(kUnprotectFailure, code); }

std::string randomBytes(int size, std::uint32_t code) {
  std::string out(static_cast<size_t>(size), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), size) != 1) failProtect(code);
  return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The key, or nothing when the file is missing or does not hold a key; throws
// FileIoError when the file is there but cannot be read.
std::optional<std::string> readKey(const QString& path) {
  QByteArray raw;
  try {
    raw = readWholeFile(path);
  } catch (const FileIoError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw;
  }
  if (raw.size() != kKeySize) return std::nullopt;
  return raw.toStdString();
}

}  // namespace

KeyFileDataProtector::KeyFileDataProtector(QString keyFilePath) : m_keyFilePath(std::move(keyFilePath)) {}

std::string KeyFileDataProtector::protect(const std::string& plain) {
  std::optional<std::string> key;
  try {
    key = readKey(m_keyFilePath);
  } catch (const FileIoError&) {
    failProtect(kErrorReadFault);
  }
  if (!key) {
    key = randomBytes(kKeySize, kErrorNoData);
    try {
      makePrivateFolder(QFileInfo(m_keyFilePath).absolutePath());
      // On the disk before any data is written under it.
      writeFileAtomically(m_keyFilePath, QByteArray::fromStdString(*key));
    } catch (const FileIoError&) {
      failProtect(kErrorWriteFault);
    }
  }

  const std::string nonce = randomBytes(kNonceSize, kErrorNoData);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string cipher(plain.size(), '\0');
  std::string tag(kTagSize, '\0');
  int len = 0;
  int finalLen = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kHeader.data()),
                        static_cast<int>(kHeader.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes(cipher), &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + len, &finalLen) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(tag)) == 1;
  if (!ok) failProtect(kErrorNoData);

  std::string out(kHeader.data(), kHeader.size());
  out += nonce;
  out += cipher;
  out += tag;
  return out;
}

std::string KeyFileDataProtector::unprotect(const std::string& blob) {
  const size_t minimum = kHeader.size() + kNonceSize + kTagSize;
  if (blob.size() < minimum || blob.compare(0, kHeader.size(), kHeader.data(), kHeader.size()) != 0) {
    failUnprotect(kErrorInvalidData);
  }
  std::optional<std::string> key;
  try {
    key = readKey(m_keyFilePath);
  } catch (const FileIoError&) {
    failUnprotect(kErrorReadFault);
  }
  if (!key) failUnprotect(kErrorFileNotFound);

  const std::string nonce = blob.substr(kHeader.size(), kNonceSize);
  const std::string cipher = blob.substr(kHeader.size() + kNonceSize, blob.size() - minimum);
  std::string tag = blob.substr(blob.size() - kTagSize);
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int finalLen = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kHeader.data()),
                        static_cast<int>(kHeader.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) == 1;
  if (!ok) failUnprotect(kErrorInvalidData);
  // Windows reports a call that yields no bytes as error 14; keep the same shape.
  if (plain.empty()) failUnprotect(kErrorNoData);
  return plain;
}

}  // namespace zelk
