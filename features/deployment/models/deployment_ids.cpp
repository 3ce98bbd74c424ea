#include "features/deployment/models/deployment_ids.h"

#include <array>
#include <stdexcept>
#include <string>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zelk {
namespace {

constexpr char kIdsHex[] = "0123456789abcdef";

std::string idsHex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kIdsHex[bytes[i] >> 4]);
    out.push_back(kIdsHex[bytes[i] & 0xF]);
  }
  return out;
}

QString idsUuidText(std::array<unsigned char, 16> bytes, unsigned version) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = idsHex(bytes.data(), bytes.size());
  std::string text = hex.substr(0, 8);
  for (auto [from, size] : {std::pair{8, 4}, {12, 4}, {16, 4}, {20, 12}}) {
    text.push_back('-');
    text += hex.substr(from, size);
  }
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void idsRandom(unsigned char* out, int size) {
  if (RAND_bytes(out, size) != 1) throw std::runtime_error("Secure random source failed");
}

int idsHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

QString deploymentRandomUuid() {
  std::array<unsigned char, 16> bytes{};
  idsRandom(bytes.data(), static_cast<int>(bytes.size()));
  return idsUuidText(bytes, 4);
}

QString deploymentNameUuid(std::string_view namespaceUuid, std::string_view name) {
  std::string input;
  int high = -1;
  for (char c : namespaceUuid) {
    if (c == '-') continue;
    const int value = idsHexValue(c);
    if (value < 0) throw std::invalid_argument("Invalid namespace UUID");
    if (high < 0) {
      high = value;
    } else {
      input.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  if (input.size() != 16 || high >= 0) throw std::invalid_argument("Invalid namespace UUID");
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::array<unsigned char, 16> bytes{};
  std::copy(digest, digest + 16, bytes.begin());
  return idsUuidText(bytes, 5);
}

QString deploymentShortId() {
  unsigned char bytes[4];
  idsRandom(bytes, 4);
  return QString::fromLatin1(idsHex(bytes, 4).c_str());
}

}  // namespace zelk
