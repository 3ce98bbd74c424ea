#pragma once

#include <stdexcept>
#include <string>

#include <QString>

namespace zelk {

// A refusal of outside text (a link, a payload, an editor value). The message is
// the user-readable text, UTF-8 encoded, shown by whoever catches it.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& message) : std::runtime_error(message) {}
  QString message() const { return QString::fromUtf8(what()); }
};

}  // namespace zelk
