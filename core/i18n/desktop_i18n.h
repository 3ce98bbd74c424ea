#pragma once

#include <optional>

#include <QString>

namespace zelk {

// Dotted keys of the desktop views; keys it does not hold go on to the app
// key table.
class DesktopI18n {
 public:
  // `language` defaults to the active language.
  static QString key(const QString& key, const std::optional<QString>& language = std::nullopt);
};

}  // namespace zelk
