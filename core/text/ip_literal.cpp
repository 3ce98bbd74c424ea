#include "core/text/ip_literal.h"

#include <cctype>

namespace zelk::text {

bool isIpv4Literal(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      value = value * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    // A leading zero is refused as the core refuses it: other readers take
    // "010" as octal 8.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[i - digits] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool isIpv6Literal(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // A dotted-quad tail takes the place of the last two groups.
    const std::size_t next = s.find(':', i);
    const std::string_view piece =
        s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (next == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (!isIpv4Literal(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++groups;
    if (next == std::string_view::npos) break;
    i = next + 1;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

}  // namespace zelk::text
