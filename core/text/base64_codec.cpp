#include "core/text/base64_codec.h"

#include <array>

#include "core/text/utf8_text.h"

namespace zelk::base64 {
namespace {

constexpr std::array<signed char, 256> makeTable(bool urlSafeToo) {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  if (urlSafeToo) {
    t[static_cast<unsigned char>('-')] = 62;
    t[static_cast<unsigned char>('_')] = 63;
  }
  return t;
}

constexpr auto kStandard = makeTable(false);
constexpr auto kAny = makeTable(true);

// Decodes unpadded symbols; a remainder of one symbol cannot encode a byte.
std::optional<std::string> decodeSymbols(std::string_view s, const std::array<signed char, 256>& table) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out(s.size() * 3 / 4, '\0');
  std::size_t at = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(at);
  return out;
}

std::string encodeWith(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decodeSymbols(text.substr(0, text.size() - pad), kStandard);
}

std::optional<std::string> decodeAny(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  return decodeSymbols(text.substr(0, text.size() - pad), kAny);
}

std::optional<std::string> decodeLinkText(std::string_view text, std::string* error) {
  std::string padded(text);
  for (char& c : padded) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto bytes = decodeStrict(padded);
  if (!bytes) {
    if (error) *error = "Invalid base64 data";
    return std::nullopt;
  }
  if (!text::isValidUtf8(*bytes)) {
    if (error) *error = "Invalid UTF-8 data";
    return std::nullopt;
  }
  return bytes;
}

std::string encode(std::string_view bytes) {
  return encodeWith(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string encodeUrlNoPad(std::string_view bytes) {
  return encodeWith(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace zelk::base64
