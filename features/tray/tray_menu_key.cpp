/*
 * Turns a menu key back into the id behind its prefix, giving none for a key that is not exactly
 * prefix plus digits.
 */
#include "features/tray/tray_menu_key.h"

#include <limits>

namespace zelk {

std::optional<std::int64_t> TrayMenuKey::_parseId(const QString& key, const QString& prefix) {
  if (!key.startsWith(prefix)) return std::nullopt;
  const qsizetype length = key.size() - prefix.size();
  if (length <= 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t id = 0;
  for (qsizetype i = prefix.size(); i < key.size(); ++i) {
    const char16_t c = key.at(i).unicode();
    // QChar::isDigit would take other scripts' digits too.
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    // Tested before multiplying, as signed overflow is undefined: after 922337203685477580 a 7
    // fits, an 8 does not.
    if (id > (kMax - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace zelk
