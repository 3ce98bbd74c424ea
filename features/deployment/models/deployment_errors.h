#pragma once

#include <stdexcept>
#include <string>

#include <QString>

#include "core/text/format_error.h"

namespace zelk::deployment {

// An operation that the server record or the remote document does not allow in
// its present state (a listener that cannot be managed, keys not generated yet).
// The message is the user-readable text; the text form names the kind, the way
// a caught error is shown when it is not one of ours.
class DeploymentStateError : public std::runtime_error {
 public:
  explicit DeploymentStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
  explicit DeploymentStateError(const std::string& message) : std::runtime_error(message) {}
  explicit DeploymentStateError(const char* message) : std::runtime_error(message) {}
  QString message() const { return QString::fromUtf8(what()); }
  QString toString() const { return QStringLiteral("Bad state: ") + message(); }
};

}  // namespace zelk::deployment
