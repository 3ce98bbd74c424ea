#pragma once

#include <QString>

namespace zelk {

// One language the interface speaks.
struct AppLanguage {
  QString code;  // two lower-case letters
  QString nativeName;
  QString englishName;

  bool operator==(const AppLanguage&) const = default;
};

}  // namespace zelk
