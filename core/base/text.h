#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace zelk {

// The one place where application text (QString) and wire/JSON text (UTF-8
// std::string) meet.
inline std::string toUtf8(const QString& text) { return text.toStdString(); }
inline QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace zelk
