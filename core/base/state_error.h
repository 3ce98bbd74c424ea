#pragma once

#include <stdexcept>
#include <string>

#include <QString>

namespace zelk {

// An operation that the present state does not allow (deleting the active
// policy, switching on per-application routing without a rule). The message
// is the user-readable text, UTF-8 encoded.
class StateError : public std::runtime_error {
 public:
  explicit StateError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromUtf8(what()); }
};

}  // namespace zelk
